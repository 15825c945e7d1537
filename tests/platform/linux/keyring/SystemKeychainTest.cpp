#include "platform/linux/keyring/SystemKeychain.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/SecretServiceItems.h"
#include "platform/linux/keyring/SecretServiceStore.h"
#include "tests/support/BusStandIn.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
// Making another keyring takes the object-path calls.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

namespace velto {
namespace {

using test::ScopedEnv;

TEST(SystemKeychainTest, WithoutASessionBusPairingsGoToThePrivateFile) {
    char pattern[] = "/tmp/velto-system-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::filesystem::path root = pattern;
    {
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        ScopedEnv runtime("XDG_RUNTIME_DIR", root.string());
        ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
        const auto store = makeSystemTrustStore("com.velto.test");
        EXPECT_EQ(store->backend(), KeychainTrustStore::Backend::legacyFile);
        store->remember(PairedPeer{{1, 2}, "Phone", SecretBytes(32, 1)});
        EXPECT_TRUE(std::filesystem::exists(root / "data" / "velto" / "keychain" / "com.velto.test.json"));
    }
    std::filesystem::remove_all(root);
}

TEST(SystemKeychainTest, ARunningSecretServiceIsPreferred) {
    VELTO_UNDER_PRIVATE_KEYRING();
    const auto store = makeSystemTrustStore("com.velto.test");
    EXPECT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);
    store->remember(PairedPeer{{1, 2}, "Phone", SecretBytes(32, 1)});
    EXPECT_EQ(store->allPeers().size(), 1u);
}

bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

const PairedPeer kPaired{{1, 2}, "Phone", SecretBytes(32, 1)};

// Another keyring, labelled `label`, made with the service's own dialog (which the stand-in prompter answers
// with a password); its object path, empty when it could not be made.
std::string makeKeyring(const char* label) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    std::string made;
    if (service) {
        GHashTable* properties =
            g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, GDestroyNotify(g_variant_unref));
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Collection.Label"),
                            g_variant_ref_sink(g_variant_new_string(label)));
        if (gchar* path = secret_service_create_collection_dbus_path_sync(
                service, properties, nullptr, SECRET_COLLECTION_CREATE_NONE, nullptr, &error)) {
            if (std::string_view(path) != "/") made = path;
            g_free(path);
        }
        g_hash_table_unref(properties);
        g_object_unref(service);
    }
    g_clear_error(&error);
    return made;
}

// A keyring locked when the store is made (an auto-login, a second start), the default one or another that
// keeps the phones beside it (another keyring made the default since): no dialog, the phones are not taken
// for none but said to be withheld, naming the keyring, and forgetting one is refused (the service removes
// unlocked items only), saying why. A new pairing goes to the default keyring: refused while that is locked,
// kept there while it is open. The phones come back when their keyring is unlocked, by the keyring's own
// Unlock or elsewhere, which is heard without a restart.
TEST(SystemKeychainTest, ALockedKeyringAsksNothingAndItsPhonesComeBackWhenUnlocked) {
    VELTO_UNDER_PRIVATE_KEYRING();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::password, test::PrivateKeyring::password);
    ASSERT_TRUE(prompter.running());
    makeSystemTrustStore("com.velto.test")->remember(kPaired);
    const PairedPeer newPhone{{3, 4}, "Other", SecretBytes(32, 2)};
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "a keyring beside the default one" : "the default keyring");
        if (beside) {
            const std::string other = makeKeyring("Other");
            ASSERT_FALSE(other.empty());
            ASSERT_TRUE(test::KeyringPrompter::makeDefault(other));
        }
        ASSERT_TRUE(test::KeyringPrompter::lock());
        const int prompts = prompter.prompts();

        // Declared before the store, whose watch may tell it of a change until the store goes.
        std::atomic<int> told{0};
        const auto store = makeSystemTrustStore("com.velto.test");
        EXPECT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);
        store->setAccessObserver([&] { ++told; });
        const auto reading = store->read();
        EXPECT_EQ(reading.problem, SecretServiceStore::lockedProblem({"Login"}));
        EXPECT_TRUE(reading.locked);
        EXPECT_TRUE(reading.peers.empty());
        EXPECT_FALSE(store->isOpen());
        EXPECT_TRUE(store->peer(kPaired.deviceID).isUnknown()) << "withheld, not absent";
        if (beside)
            EXPECT_NO_THROW(store->remember(newPhone)) << "the default keyring is open";
        else
            EXPECT_THROW(store->remember(newPhone), TrustStoreError);
        try {
            store->forget(kPaired.deviceID);
            ADD_FAILURE() << "forgotten while locked";
        } catch (const TrustStoreError& e) {
            EXPECT_EQ(e.kind(), TrustStoreError::Kind::forgetFailed);
            EXPECT_EQ(e.reason(), "the Login keyring is locked");
        }
        EXPECT_EQ(prompter.prompts(), prompts);

        const auto paired =
            beside ? std::vector<PairedPeer>{newPhone, kPaired} : std::vector<PairedPeer>{kPaired};
        if (beside) {
            // The keyring's own Unlock opens the keyring that keeps them, not the default one.
            EXPECT_EQ(store->open().outcome, SecretStore::Opening::Outcome::open);
            EXPECT_EQ(prompter.prompts(), prompts + 1);
            EXPECT_EQ(store->read().peers, paired);
            ASSERT_TRUE(test::KeyringPrompter::lock());
            EXPECT_TRUE(waitFor([&] { return store->read().locked; }));
        }
        const int before = told;
        ASSERT_TRUE(test::KeyringPrompter::unlock(test::PrivateKeyring::password));
        EXPECT_TRUE(waitFor([&] { return told > before && !store->read().problem; }));
        EXPECT_EQ(store->read().peers, paired);
    }
}

using Outcome = SecretStore::Opening::Outcome;

// What the user does with the keyring's dialog, and what opening the store comes to.
struct Asked {
    const char* user;
    test::KeyringPrompter::Answer answer;
    Outcome outcome;
};

// The keyring's own Unlock, as the user asks for it: its dialog comes up, and what the user answers holds.
TEST(SystemKeychainTest, OpeningALockedKeyringAsksWithItsOwnDialog) {
    VELTO_UNDER_PRIVATE_KEYRING();
    makeSystemTrustStore("com.velto.test")->remember(kPaired);
    for (const Asked row :
         {Asked{"declines", test::KeyringPrompter::Answer::cancel, Outcome::notUnlocked},
          Asked{"types the password", test::KeyringPrompter::Answer::password, Outcome::open}}) {
        SCOPED_TRACE(row.user);
        ASSERT_TRUE(test::KeyringPrompter::lock());
        test::KeyringPrompter prompter(row.answer, test::PrivateKeyring::password);
        ASSERT_TRUE(prompter.running());
        const auto store = makeSystemTrustStore("com.velto.test");
        EXPECT_EQ(store->open().outcome, row.outcome);
        EXPECT_EQ(prompter.prompts(), 1);
        const auto reading = store->read();
        EXPECT_EQ(reading.locked, row.outcome != Outcome::open);
        EXPECT_EQ(reading.peers.size(), row.outcome == Outcome::open ? 1u : 0u);
    }
}

// No login keyring yet (a desktop that never made one): making the store, and saving to it, ask nothing;
// opening it, for a pairing the user starts, has the keyring's dialog ask for a first keyring.
TEST(SystemKeychainTest, WithoutALoginKeyringOnlyOpeningAsksForOne) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    for (const Asked row :
         {Asked{"declines", test::KeyringPrompter::Answer::cancel, Outcome::notCreated},
          Asked{"chooses a password", test::KeyringPrompter::Answer::password, Outcome::open}}) {
        SCOPED_TRACE(row.user);
        test::KeyringPrompter prompter(row.answer, test::PrivateKeyring::password);
        ASSERT_TRUE(prompter.running());
        const auto store = makeSystemTrustStore("com.velto.test");
        EXPECT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);
        const auto reading = store->read();
        EXPECT_TRUE(reading.peers.empty());
        EXPECT_FALSE(reading.problem);
        EXPECT_THROW(store->remember(kPaired), TrustStoreError);
        EXPECT_EQ(prompter.prompts(), 0);

        EXPECT_EQ(store->open().outcome, row.outcome);
        EXPECT_EQ(prompter.prompts(), 1);
        if (row.outcome != Outcome::open) continue;
        store->remember(kPaired);
        EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{kPaired});
        EXPECT_TRUE(store->read().pairedAt.contains(kPaired.deviceID));
    }
}

// The keyring's dialog, once up, is cut short from another thread, as a cancelled pairing (stopOpening) or a
// quit (stopAsking) does: the open returns at once as declined, nothing is made or unlocked, and the keyring
// service runs on. A dialog to make a keyring goes; one to unlock it stays with the user (GNOME Keyring
// aborts when an unlock is taken back). After stopOpening a later open asks again; after stopAsking none
// does.
void cutShortOnceTheDialogIsUp(Outcome declined, SecretServiceAccess::State keyring, bool dialogGoes) {
    struct Cut {
        const char* name;
        void (SecretServiceStore::*cut)();
        bool asksAgain;
    };
    for (const Cut row : {Cut{"stopOpening", &SecretServiceStore::stopOpening, true},
                          Cut{"stopAsking", &SecretServiceStore::stopAsking, false}}) {
        SCOPED_TRACE(row.name);
        test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
        ASSERT_TRUE(prompter.running());
        const auto store = std::make_shared<SecretServiceStore>();
        std::optional<SecretStore::Opening> opened;
        // Owner: this test; the guard below cuts it short and joins it, however the test goes.
        std::thread asking([&] { opened = store->open(); });
        const std::shared_ptr<void> joined(nullptr, [&](void*) {
            if (!asking.joinable()) return;
            store->stopAsking();
            asking.join();
        });
        ASSERT_TRUE(waitFor([&] { return prompter.open() > 0; })) << "no dialog came up";
        const pid_t service = test::KeyringPrompter::servicePid();
        ((*store).*row.cut)();
        asking.join();
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->outcome, declined);
        if (dialogGoes)
            EXPECT_TRUE(waitFor([&] { return prompter.open() == 0; })) << "the dialog was left open";
        else
            EXPECT_EQ(prompter.open(), 1);
        EXPECT_EQ(test::KeyringPrompter::servicePid(), service);
        EXPECT_EQ(store->access(), keyring);

        // The user declines what is still open.
        prompter.cancelOpenDialogs();
        EXPECT_EQ(store->open().outcome, row.asksAgain ? declined : Outcome::failed);
        EXPECT_EQ(prompter.prompts(), row.asksAgain ? 2 : 1);
    }
}

TEST(SystemKeychainTest, ADialogToMakeTheKeyringCutShortMakesNone) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    cutShortOnceTheDialogIsUp(Outcome::notCreated, SecretServiceAccess::State::noKeyring, true);
}

TEST(SystemKeychainTest, ADialogToUnlockTheKeyringCutShortUnlocksNothing) {
    VELTO_UNDER_PRIVATE_KEYRING();
    ASSERT_TRUE(test::KeyringPrompter::lock());
    cutShortOnceTheDialogIsUp(Outcome::notUnlocked, SecretServiceAccess::State::locked, false);
}

// The first keyring of a fresh account, made for a pairing, is the one the desktop's login unlocks (GNOME
// Keyring's `login`, labelled as a login labels it): locked, the next login opens it, and Velto started then
// reads the phones in it.
TEST(SystemKeychainTest, AFreshAccountsKeyringIsTheOneALoginUnlocks) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::password, test::PrivateKeyring::password);
    ASSERT_TRUE(prompter.running());
    const auto store = makeSystemTrustStore("com.velto.test");
    ASSERT_EQ(store->open().outcome, Outcome::open);
    store->remember(kPaired);
    const std::string login = "/org/freedesktop/secrets/collection/login";
    EXPECT_EQ(test::KeyringPrompter::defaultKeyring(), login);
    EXPECT_EQ(test::KeyringPrompter::label(login), "Login");

    ASSERT_TRUE(test::KeyringPrompter::lock());
    ASSERT_TRUE(waitFor([&] { return store->read().locked; }));
    ASSERT_TRUE(test::KeyringPrompter::logIn(test::PrivateKeyring::password));
    const auto next = makeSystemTrustStore("com.velto.test");
    EXPECT_EQ(next->read().peers, std::vector<PairedPeer>{kPaired});
    EXPECT_EQ(test::KeyringPrompter::defaultKeyring(), login);
    EXPECT_EQ(prompter.prompts(), 1);
}

// A keyring that does not answer at first (stopped for longer than it is waited for) is asked again by
// itself, after a pause, and its phones come back soon after it answers.
TEST(SystemKeychainTest, AKeyringThatDidNotAnswerIsAskedAgainByItself) {
    VELTO_UNDER_PRIVATE_KEYRING();
    makeSystemTrustStore("com.velto.test")->remember(kPaired);
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    // Going on whatever becomes of the test.
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
    auto secrets = std::make_shared<SecretServiceStore>();
    KeychainTrustStore store("com.velto.test", secrets, secrets);
    ASSERT_TRUE(secrets->waitForAnswer(20000));
    EXPECT_EQ(secrets->access(), SecretServiceAccess::State::notAnswering);

    ::kill(keyring, SIGCONT);
    const auto continued = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor([&] { return secrets->access() == SecretServiceAccess::State::open; }));
    std::fprintf(stderr, "[ keyring ] open again %lld ms after it was continued\n",
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - continued)
                     .count());
    EXPECT_EQ(store.read().peers, std::vector<PairedPeer>{kPaired});
}

// Reads racing a lock that comes and goes: each is whole (every phone) or says it cannot tell, never a
// shorter list that would read as phones forgotten.
TEST(SystemKeychainTest, AReadRacingALockIsWholeOrCannotTell) {
    VELTO_UNDER_PRIVATE_KEYRING();
    std::vector<PairedPeer> phones;
    for (uint64_t i = 1; i <= 3; ++i)
        phones.push_back(PairedPeer{{9, i}, "Phone", SecretBytes(32, uint8_t(i))});
    auto secrets = std::make_shared<SecretServiceStore>();
    KeychainTrustStore store("com.velto.test", secrets, secrets);
    ASSERT_TRUE(secrets->waitForAnswer(20000));
    for (const auto& phone : phones)
        store.remember(phone);

    std::atomic<bool> done{false};
    std::atomic<int> whole{0};
    int cannotTell = 0, shorter = 0;
    // Owner: this test, which joins it below. 40 locks at least, and more (400 at most) until a read was seen
    // whole: on a busy machine a read may not fit between a lock and the next. Every tenth stays open longer.
    std::thread locker([&] {
        for (int i = 0; i < 400 && (i < 40 || whole == 0); ++i) {
            test::KeyringPrompter::lock();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            test::KeyringPrompter::unlock(test::PrivateKeyring::password);
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 10 == 9 ? 50 : 3));
        }
        done = true;
    });
    while (!done) {
        const auto reading = store.read();
        if (reading.problem)
            ++cannotTell;
        else if (reading.peers.size() == phones.size())
            ++whole;
        else
            ++shorter;
    }
    locker.join();
    std::fprintf(stderr, "[ keyring ] reads: %d whole, %d cannot tell, %d shorter\n", int(whole), cannotTell,
                 shorter);
    EXPECT_EQ(shorter, 0);
    EXPECT_GT(whole, 0);
}

// A Secret Service on a bus of its own that fails every call, each time with other words.
class FailingSecretService {
public:
    explicit FailingSecretService(const std::string& address)
        : bus_(address, "org.freedesktop.secrets", "/org/freedesktop/secrets",
               "<node><interface name='org.freedesktop.Secret.Service'>"
               "<method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' "
               "direction='out'/></method>"
               "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
               "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
               "<method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/>"
               "<arg type='ao' direction='out'/></method>"
               "</interface></node>",
               [this](const char*, const char*, GVariant*, GDBusMethodInvocation* invocation) {
                   const int call = ++calls_;
                   g_dbus_method_invocation_return_dbus_error(
                       invocation, "org.freedesktop.DBus.Error.Failed",
                       ("the keyring failed, for the " + std::to_string(call) + ". time").c_str());
               }) {}
    bool running() const { return bus_.running(); }
    // Calls answered so far.
    int calls() const { return calls_; }

private:
    std::atomic<int> calls_{0};
    test::BusStandIn bus_;
};

// A keyring service that fails in other words at every call is asked again at the pace of the pause (1, 2,
// 4 s ...), however often the paired phones are read, as the hub reads them at every change it is told of.
TEST(SystemKeychainTest, AServiceThatFailsInOtherWordsEachTimeIsAskedAtThePaceOfThePause) {
    test::PrivateDBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << bus.failure();
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FailingSecretService service(bus.address());
    ASSERT_TRUE(service.running());
    // Declared before the store, whose watch may tell it of a change until the store goes.
    std::atomic<int> told{0};
    auto secrets = std::make_shared<SecretServiceStore>();
    KeychainTrustStore store("com.velto.test", secrets, std::make_shared<test::FakeSecretStore>());
    ASSERT_EQ(store.backend(), KeychainTrustStore::Backend::dataProtection);
    store.setAccessObserver([&] { ++told; });
    ASSERT_TRUE(secrets->waitForAnswer(20000));
    ASSERT_EQ(secrets->access(), SecretServiceAccess::State::notAnswering);

    const int callsBefore = service.calls();
    const auto start = std::chrono::steady_clock::now();
    // Read again and again, as the hub does at every change it is told of and look-ups do in between.
    int reads = 0;
    for (; reads < 300; ++reads) {
        EXPECT_TRUE(store.read().problem);
        if (reads % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    const int calls = service.calls() - callsBefore;
    // The pauses that can have ended meanwhile (after 1, 3, 7 ... s), each with its look, and one more.
    int pauses = 1;
    for (long long pause = SecretServiceAccess::firstRetryMs, ended = pause; ended <= elapsed;
         pause *= 2, ended += pause)
        ++pauses;
    std::fprintf(stderr, "[ keyring ] %d reads in %lld ms asked the service %d times, %d changes told\n",
                 reads, (long long)elapsed, calls, int(told));
    EXPECT_LE(calls, 2 * pauses);
    EXPECT_LE(told, pauses);
}

// The phones' items as the keyring holds them now: each one's object path.
std::vector<std::string> itemsOf(const std::string& service) {
    const auto found = secretservice::search(secretservice::attributes(service, nullptr).get(), false,
                                             secretservice::Scope::asked);
    std::vector<std::string> paths;
    if (found)
        for (const auto& each : found->items)
            paths.push_back(each.path);
    return paths;
}

// Starts another keyring daemon on the private bus, unlocked with the test's password, as a session that
// restarts it does; `replacing` the one that runs.
bool startKeyringDaemon(bool replacing) {
    const std::string command = std::string("printf '") + test::PrivateKeyring::password +
                                "' | gnome-keyring-daemon " + (replacing ? "--replace " : "") +
                                "--unlock --components=secrets >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The keyring daemon ends (a crash, an update) and another takes its name: reads and writes reach the new
// one, without a restart of Velto.
TEST(SystemKeychainTest, AKeyringDaemonThatRestartsIsReachedAsTheOneBefore) {
    VELTO_UNDER_PRIVATE_KEYRING();
    const auto store = makeSystemTrustStore("com.velto.test");
    store->remember(kPaired);
    ASSERT_EQ(store->read().peers, std::vector<PairedPeer>{kPaired});
    uint64_t next = 3;
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by a new daemon" : "killed, and a new daemon started");
        const pid_t before = test::KeyringPrompter::servicePid();
        ASSERT_GT(before, 0);
        if (!replaced) {
            ASSERT_EQ(::kill(before, SIGKILL), 0);
            ASSERT_TRUE(waitFor([&] { return test::KeyringPrompter::servicePid() != before; }));
        }
        ASSERT_TRUE(startKeyringDaemon(replaced));
        ASSERT_TRUE(waitFor([&] {
            const pid_t now = test::KeyringPrompter::servicePid();
            return now > 0 && now != before;
        }));
        EXPECT_TRUE(waitFor([&] { return store->read().peers.size() == next - 2; }))
            << *store->read().problem;
        const PairedPeer another{{next, next}, "Another", SecretBytes(32, uint8_t(next))};
        ++next;
        EXPECT_NO_THROW(store->remember(another));
        EXPECT_EQ(store->peer(another.deviceID), another);
    }
}

// A Secret Service that takes its name and leaves at once (a daemon that fails at start) is started again
// only at the pace of the pause, not at every change of its name's owner.
TEST(SystemKeychainTest, AServiceThatFailsAtStartIsStartedAgainAtThePaceOfThePause) {
    test::PrivateDBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << bus.failure();
    const std::string starts = bus.directory() + "/starts";
    std::ofstream(bus.serviceDirectory() + "/org.freedesktop.secrets.service")
        << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << VELTO_NAME_TAKER
        << " org.freedesktop.secrets " << starts << "\n";
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    const auto counted = [&] {
        std::ifstream file(starts);
        int lines = 0;
        for (std::string line; std::getline(file, line);)
            ++lines;
        return lines;
    };
    SecretServiceAccess access([] {});
    ASSERT_TRUE(access.waitForAnswer(20000));
    const int first = counted();
    const auto rest = std::chrono::seconds(7);
    std::this_thread::sleep_for(rest);
    const int started = counted() - first;
    // The pauses that end within the rest (after 1, 3, 7 s), and one more.
    std::fprintf(stderr, "[ keyring ] started %d times in %lld s of rest\n", started,
                 (long long)rest.count());
    EXPECT_GE(first, 1);
    EXPECT_LE(started, 4);
}

// An unlock made elsewhere that sends no signal (a login, a screen unlock: the keyring's own control socket)
// is heard all the same, soon, while the keyring is locked.
TEST(SystemKeychainTest, AnUnlockThroughTheLoginSocketIsHeard) {
    VELTO_UNDER_PRIVATE_KEYRING();
    test::KeyringPrompter prompter;
    ASSERT_TRUE(prompter.running());
    makeSystemTrustStore("com.velto.test")->remember(kPaired);
    ASSERT_TRUE(test::KeyringPrompter::lock());
    const auto store = makeSystemTrustStore("com.velto.test");
    ASSERT_TRUE(store->read().locked);
    ASSERT_TRUE(test::KeyringPrompter::logIn(test::PrivateKeyring::password));
    EXPECT_TRUE(waitFor([&] { return store->read().peers == std::vector<PairedPeer>{kPaired}; }));
    EXPECT_EQ(prompter.prompts(), 0);
}

// Only the keyrings that hold the phones, and the default one, count: a keyring that held them once and holds
// none now withholds nothing when it locks, and Unlock does not ask for it.
TEST(SystemKeychainTest, AKeyringThatNoLongerHoldsThePhonesWithholdsNothing) {
    VELTO_UNDER_PRIVATE_KEYRING();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::password, test::PrivateKeyring::password);
    ASSERT_TRUE(prompter.running());
    const std::string other = makeKeyring("Other");
    ASSERT_FALSE(other.empty());
    ASSERT_TRUE(test::KeyringPrompter::makeDefault(other));
    const auto store = makeSystemTrustStore("com.velto.test");
    store->remember(kPaired);
    ASSERT_EQ(store->read().peers, std::vector<PairedPeer>{kPaired});
    // Forgotten there, and paired again into the login keyring, the default one again.
    store->forget(kPaired.deviceID);
    ASSERT_TRUE(test::KeyringPrompter::makeDefault(test::KeyringPrompter::loginKeyring));
    store->remember(kPaired);
    ASSERT_EQ(store->read().peers, std::vector<PairedPeer>{kPaired});

    ASSERT_TRUE(test::KeyringPrompter::lock(other));
    const int prompts = prompter.prompts();
    const auto reading = store->read();
    EXPECT_FALSE(reading.problem) << *reading.problem;
    EXPECT_FALSE(reading.locked);
    EXPECT_EQ(reading.peers, std::vector<PairedPeer>{kPaired});
    const PairedPeer another{{5, 6}, "Another", SecretBytes(32, 5)};
    EXPECT_NO_THROW(store->remember(another));
    EXPECT_EQ(store->open().outcome, SecretStore::Opening::Outcome::open);
    EXPECT_EQ(prompter.prompts(), prompts);
}

// A write that finds the phone's item, or the default keyring, locked (locked since the last look) answers
// that it is locked: no dialog of the keyring's comes up for it, nothing is written.
TEST(SystemKeychainTest, AWriteToALockedKeyringAsksNothing) {
    VELTO_UNDER_PRIVATE_KEYRING();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::cancel);
    ASSERT_TRUE(prompter.running());
    const std::string service = "com.velto.test";
    const std::string account = "0102";
    const std::vector<uint8_t> key(32, 7);
    for (const bool itemThere : {false, true}) {
        SCOPED_TRACE(itemThere ? "the phone's item is there" : "a new item");
        if (itemThere)
            ASSERT_EQ(secretservice::store(secretservice::attributes(service, &account).get(), "Phone", key,
                                           "application/octet-stream")
                          .status,
                      0);
        ASSERT_TRUE(test::KeyringPrompter::lock());
        const std::vector<uint8_t> other(32, 8);
        const auto outcome = secretservice::store(secretservice::attributes(service, &account).get(), "Phone",
                                                  other, "application/octet-stream");
        EXPECT_EQ(outcome.status, secretservice::locked) << outcome.error;
        EXPECT_EQ(outcome.lockedCollections, std::vector<std::string>{test::KeyringPrompter::loginKeyring});
        EXPECT_EQ(prompter.prompts(), 0);
        ASSERT_TRUE(test::KeyringPrompter::unlock(test::PrivateKeyring::password));
        const auto found = secretservice::search(secretservice::attributes(service, &account).get(), true,
                                                 secretservice::Scope::look);
        ASSERT_TRUE(found);
        ASSERT_EQ(found->items.size(), itemThere ? 1u : 0u);
        if (itemThere) EXPECT_EQ(found->items[0].item.secret, SecretBytes(key));
    }
}

// A phone has one item, wherever it is: paired again after another keyring was made the default one, its
// item is written where it is, whatever order the keyring lists items in; two items for one phone that hold
// different keys cannot tell which is the phone's, until it is paired again.
TEST(SystemKeychainTest, APhoneHasOneItemWhicheverKeyringIsTheDefault) {
    VELTO_UNDER_PRIVATE_KEYRING();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::password, test::PrivateKeyring::password);
    ASSERT_TRUE(prompter.running());
    const std::string service = "com.velto.test";
    const auto store = makeSystemTrustStore(service);
    store->remember(kPaired);
    const std::string other = makeKeyring("Other");
    ASSERT_FALSE(other.empty());
    ASSERT_TRUE(test::KeyringPrompter::makeDefault(other));

    const PairedPeer again{kPaired.deviceID, "Phone", SecretBytes(32, 9)};
    store->remember(again);
    const auto items = itemsOf(service);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(secretservice::collectionOf(items[0]), test::KeyringPrompter::loginKeyring);
    EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{again});

    // A second copy that holds another key (written by an older Velto into the new default keyring).
    const std::string account = "0000000000000001"
                                "0000000000000002";
    ASSERT_EQ(DeviceIDText::encode(kPaired.deviceID), account);
    {
        const std::vector<uint8_t> stray(32, 4);
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(stray.data()),
                                              gssize(stray.size()), "application/octet-stream");
        static const SecretSchema schema = {
            "com.velto.GenericPassword",
            SECRET_SCHEMA_NONE,
            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}},
            0,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr};
        const auto attrs = secretservice::attributes(service, &account);
        ASSERT_TRUE(secret_password_storev_binary_sync(&schema, attrs.get(), other.c_str(), "Phone", value,
                                                       nullptr, nullptr));
        secret_value_unref(value);
    }
    ASSERT_EQ(itemsOf(service).size(), 2u);
    EXPECT_TRUE(store->peer(kPaired.deviceID).isUnknown());
    const auto reading = store->read();
    EXPECT_TRUE(reading.problem);
    EXPECT_TRUE(reading.peers.empty());

    const PairedPeer settled{kPaired.deviceID, "Phone", SecretBytes(32, 10)};
    store->remember(settled);
    EXPECT_EQ(itemsOf(service).size(), 1u);
    EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{settled});
}

// The keyring's stamp, which a live session's check of its phone goes by, changes when the keyring does (a
// phone forgotten elsewhere, a lock) and not while it is only read: the check reads the keyring only then,
// rather than once a second.
TEST(SystemKeychainTest, TheStampChangesWhenTheKeyringDoesAndNotWhileItIsRead) {
    VELTO_UNDER_PRIVATE_KEYRING();
    const auto store = makeSystemTrustStore("com.velto.test");
    const auto elsewhere = makeSystemTrustStore("com.velto.test");
    store->remember(kPaired);
    const auto settled = [&] {
        // Signals of the write may still be on their way: a stamp that holds for half a second has settled.
        auto stamp = store->changeStamp();
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const auto again = store->changeStamp();
            if (again == stamp) return stamp;
            stamp = again;
        }
        return stamp;
    };
    const auto before = settled();
    ASSERT_TRUE(before) << "the keyring's signals are heard";
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(store->peer(kPaired.deviceID).isFound());
        EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{kPaired});
    }
    EXPECT_EQ(settled(), before) << "reads change nothing";

    elsewhere->forget(kPaired.deviceID);
    EXPECT_TRUE(waitFor([&] { return store->changeStamp() != before; })) << "forgotten elsewhere";
    const auto forgotten = settled();
    ASSERT_TRUE(test::KeyringPrompter::lock());
    EXPECT_TRUE(waitFor([&] { return store->changeStamp() != forgotten; })) << "locked";
}

} // namespace
} // namespace velto
