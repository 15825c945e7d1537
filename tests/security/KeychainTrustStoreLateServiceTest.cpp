// Which keychain keeps the paired phones is asked at every call: a keyring service may start after Velto or
// leave while it runs. Over fakes: the keyring (a Secret Service that says whether it is there) and the file
// store.

#include "VeltoCore/base/DeviceIDText.h"
#include "security/KeychainTrustStore.h"
#include "tests/support/FakeSecretStore.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace velto {
namespace {

using test::FakeSecretStore;
using Outcome = SecretStore::Opening::Outcome;

constexpr const char* kService = "com.velto.pairedPeers";

PairedPeer phone(uint64_t low, uint8_t fill) {
    return PairedPeer{{7, low}, "Phone " + std::to_string(low), SecretBytes(32, fill)};
}
const PairedPeer kKeyringPhone = phone(1, 0x11);
const PairedPeer kFilePhone = phone(2, 0x22);
const PairedPeer kStranger = phone(9, 0x99);

std::vector<uint64_t> idsOf(std::vector<PairedPeer> peers) {
    std::vector<uint64_t> ids;
    for (const auto& peer : peers)
        ids.push_back(peer.deviceID.low);
    std::sort(ids.begin(), ids.end());
    return ids;
}

struct World {
    std::shared_ptr<FakeSecretStore> keyring = std::make_shared<FakeSecretStore>();
    std::shared_ptr<FakeSecretStore> file = std::make_shared<FakeSecretStore>();

    World() { keyring->setPresent(true); }
    // The keyring service running or not, as its name on the bus says and its calls answer.
    void serviceRuns(bool runs) {
        keyring->setAnswering(runs);
        keyring->setPresent(runs);
    }
    std::shared_ptr<KeychainTrustStore> start(KeychainTrustStore::ServiceName name = {}) {
        return std::make_shared<KeychainTrustStore>(kService, keyring, file, std::move(name));
    }
};

// What one look at the store shows, checked the same way at every step.
struct Seen {
    std::vector<uint64_t> phones;
    // Cannot tell which phones the keyring keeps: the phones above stand, every other is not told unpaired.
    bool cannotTell = false;
    KeychainTrustStore::Backend backend = KeychainTrustStore::Backend::dataProtection;
};

void expectSeen(KeychainTrustStore& store, const Seen& seen, const std::string& when) {
    SCOPED_TRACE(when);
    const auto reading = store.read();
    EXPECT_EQ(idsOf(reading.peers), seen.phones);
    EXPECT_EQ(store.backend(), seen.backend);
    EXPECT_EQ(store.serviceAway(), seen.cannotTell);
    if (!seen.cannotTell) {
        EXPECT_EQ(reading.problem, std::nullopt);
        EXPECT_TRUE(store.peer(kStranger.deviceID).isAbsent()) << "a phone paired nowhere is told so";
        return;
    }
    ASSERT_TRUE(reading.problem);
    EXPECT_TRUE(reading.problem->starts_with(KeychainTrustStore::serviceAwayProblem)) << *reading.problem;
    EXPECT_FALSE(reading.locked) << "nothing to unlock: the service is not there";
    EXPECT_EQ(reading.partial, !seen.phones.empty());
    for (const auto& id : {kKeyringPhone.deviceID, kStranger.deviceID}) {
        const auto found = store.peer(id);
        EXPECT_TRUE(found.isUnknown()) << "a phone the keyring may keep is never told it is not paired";
    }
    EXPECT_FALSE(store.isOpen());
    EXPECT_EQ(store.open().outcome, Outcome::failed);
}

enum class Then { nothing, serviceComes, serviceGoes };

struct Row {
    const char* name;
    // An earlier run kept kKeyringPhone in the keyring, while its service ran.
    bool keptInKeyring;
    // The file store keeps kFilePhone (paired while no keyring service was ever seen).
    bool filePhone;
    bool serviceAtStart;
    Then then;
    Seen atStart;
    Seen after;
};

constexpr auto kFile = KeychainTrustStore::Backend::legacyFile;
constexpr auto kKeyring = KeychainTrustStore::Backend::dataProtection;

const Row kRows[] = {
    {"there", true, false, true, Then::nothing, {{1}}, {{1}}},
    {"there, and the file keeps a phone", true, true, true, Then::nothing, {{1, 2}}, {{1, 2}}},
    {"away after it kept the phones, then comes", true, false, false, Then::serviceComes, {{}, true}, {{1}}},
    {"away after it kept the phones, the file keeps one, then comes",
     true,
     true,
     false,
     Then::serviceComes,
     {{2}, true},
     {{1, 2}}},
    {"never seen, the file keeps a phone, then comes",
     false,
     true,
     false,
     Then::serviceComes,
     {{2}, false, kFile},
     {{2}}},
    {"never seen, nothing paired",
     false,
     false,
     false,
     Then::nothing,
     {{}, false, kFile},
     {{}, false, kFile}},
    {"goes after it kept the phones", true, false, true, Then::serviceGoes, {{1}}, {{}, true}},
    {"goes, having kept nothing, the file keeps a phone",
     false,
     true,
     true,
     Then::serviceGoes,
     {{2}},
     {{2}, false, kFile}},
};

TEST(KeychainTrustStoreLateServiceTest, WhereThePhonesAreKeptFollowsTheServiceComingAndGoing) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        World world;
        if (row.keptInKeyring) world.start()->remember(kKeyringPhone);
        if (row.filePhone)
            world.file->plant(kService, DeviceIDText::encode(kFilePhone.deviceID),
                              {kFilePhone.displayName, std::vector<uint8_t>(kFilePhone.keyBytes.bytes().begin(),
                                                                            kFilePhone.keyBytes.bytes().end())});
        world.serviceRuns(row.serviceAtStart);

        const auto store = world.start();
        int heard = 0;
        store->setAccessObserver([&heard] { ++heard; });
        expectSeen(*store, row.atStart, "at the start");

        if (row.then == Then::serviceComes) world.serviceRuns(true);
        if (row.then == Then::serviceGoes) world.serviceRuns(false);
        if (row.then != Then::nothing) EXPECT_GT(heard, 0) << "the service's coming or going is heard";
        expectSeen(*store, row.after, "after");
        // The next start finds the same.
        expectSeen(*world.start(), row.after, "at the next start");
        EXPECT_TRUE(world.keyring->items(kService + std::string(".probe")).empty()) << "no probe is written";
    }
}

// No keyring service was ever seen: a pairing goes to the file, stands when a service comes, is found at the
// next start, and moves into the keyring at the next pairing it takes.
TEST(KeychainTrustStoreLateServiceTest, APairingMadeBeforeAnyServiceIsNeverLostWhenOneComes) {
    World world;
    world.serviceRuns(false);
    const auto first = world.start();
    first->remember(kFilePhone);
    EXPECT_EQ(world.file->items(kService).size(), 1u);

    world.serviceRuns(true);
    expectSeen(*first, {{2}}, "once the service runs");
    expectSeen(*world.start(), {{2}}, "at the next start");

    const auto next = world.start();
    next->remember(kKeyringPhone);
    EXPECT_EQ(world.keyring->items(kService).size(), 2u) << "the file's phone moved into the keyring";
    EXPECT_TRUE(world.file->items(kService).empty()) << "and left the file once the keyring read it back";
    expectSeen(*next, {{1, 2}}, "after the next pairing");

    // From then on the keyring is known to keep them: its absence is "cannot tell".
    world.serviceRuns(false);
    expectSeen(*world.start(), {{}, true}, "with the service away");
}

// A phone paired again while no service runs keeps its later key; the file's phones move into the keyring
// only with a pairing the keyring takes.
TEST(KeychainTrustStoreLateServiceTest, TheLaterPairingOfAPhoneInTwoPlacesIsIts) {
    World world;
    world.keyring->stampCreated(100);
    world.keyring->store(kService, DeviceIDText::encode(kKeyringPhone.deviceID), "Old",
                         std::vector<uint8_t>(32, 0x01));
    world.file->stampCreated(200);
    world.file->store(kService, DeviceIDText::encode(kKeyringPhone.deviceID), "New",
                      std::vector<uint8_t>(32, 0x02));
    world.file->store(kService, DeviceIDText::encode(kFilePhone.deviceID), "File",
                      std::vector<uint8_t>(32, 0x03));
    const auto store = world.start();
    const auto reading = store->read();
    ASSERT_EQ(idsOf(reading.peers), (std::vector<uint64_t>{1, 2}));
    const auto later = store->peer(kKeyringPhone.deviceID);
    ASSERT_TRUE(later.isFound());
    EXPECT_EQ(later->displayName, "New");
    for (const auto& peer : reading.peers)
        if (peer.deviceID == kKeyringPhone.deviceID) EXPECT_EQ(peer.displayName, "New");

    // A pairing the keyring refuses (locked) moves nothing, and nothing leaves the file.
    world.keyring->setLocked(true);
    EXPECT_THROW(store->remember(kStranger), TrustStoreError);
    EXPECT_EQ(world.file->items(kService).size(), 2u);
    world.keyring->setLocked(false);
    store->remember(kStranger);
    EXPECT_TRUE(world.file->items(kService).empty());
    const auto moved = world.keyring->items(kService);
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved.at(DeviceIDText::encode(kKeyringPhone.deviceID)).label, "New");
}

// While the service that kept the phones is away, nothing is written where the next start would not look:
// a pairing or a forget is refused in words that say which service to start.
TEST(KeychainTrustStoreLateServiceTest, WhileTheServiceIsAwayAPairingIsRefusedInWordsThatNameIt) {
    for (const auto& [name, says] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {"KeePassXC", "KeePassXC, which keeps the paired phones' keys, is not running - start it"},
             {std::nullopt, "start your keyring service (GNOME Keyring, KeePassXC or KWallet)"}}) {
        SCOPED_TRACE(says);
        World world;
        world.start([kept = name] { return kept; })->remember(kKeyringPhone);
        world.serviceRuns(false);
        // The name is that of the service seen keeping them: none runs now to ask.
        const auto store = world.start([] { return std::optional<std::string>(); });
        ASSERT_TRUE(store->serviceAway());
        EXPECT_NE(store->readProblem()->find(name ? "start " + *name : says), std::string::npos)
            << *store->readProblem();
        EXPECT_NE(store->open().reason.find(says), std::string::npos) << store->open().reason;
        try {
            store->remember(kFilePhone);
            ADD_FAILURE() << "a pairing was taken while the keyring service is away";
        } catch (const TrustStoreError& e) {
            EXPECT_EQ(e.kind(), TrustStoreError::Kind::writeFailed);
            EXPECT_EQ(e.status(), KeychainTrustStore::serviceAwayStatus);
            EXPECT_NE(e.reason().find(says), std::string::npos) << e.reason();
        }
        EXPECT_THROW(store->forget(kKeyringPhone.deviceID), TrustStoreError);
        EXPECT_THROW(store->forgetEverything(), TrustStoreError);
        EXPECT_TRUE(world.file->items(kService).empty()) << "nothing went to the file";
        world.serviceRuns(true);
        EXPECT_EQ(idsOf(store->read().peers), std::vector<uint64_t>{1});
        EXPECT_EQ(world.keyring->items(kService).size(), 1u) << "the keyring phone is still there";
    }
}

// A private state folder's store (the same file store twice) keeps to the file and never asks the keyring.
TEST(KeychainTrustStoreLateServiceTest, APrivateStateFolderKeepsToItsFile) {
    auto file = std::make_shared<FakeSecretStore>();
    file->setPresent(false);
    KeychainTrustStore store(kService, file, file);
    store.remember(kFilePhone);
    EXPECT_EQ(store.backend(), KeychainTrustStore::Backend::legacyFile);
    EXPECT_EQ(idsOf(store.read().peers), std::vector<uint64_t>{2});
    EXPECT_EQ(file->items(kService + std::string(".keyring")).size(), 0u) << "no marker";
}

} // namespace
} // namespace velto
