// A Secret Service that lists keyrings but names none the default one, as KWallet does when its settings
// name a default wallet that is not there ("default" answers "/" while the kdewallet collection exists):
// against a stand-in service on a private bus, which answers as KWallet then does. A pairing goes to the one
// keyring there is (unlocked first, with the service's dialog, where it is closed), or to the one that is
// open; where that leaves a choice only the user can make, that is said, naming the keyrings, and nothing is
// made or unlocked. Never "no keyring" while keyrings are listed.

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "security/TrustStoreError.h"
#include "tests/support/PrivateBusTest.h"
#include "tests/support/StandInSecretService.h"

#include <chrono>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace velto {
namespace {

using Service = test::StandInSecretService;
using Opened = SecretStore::Opening::Outcome;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kService = "com.velto.test";
const PairedPeer kPhone{{1, 2}, "Phone", SecretBytes(PairedPeer::keyLength, 7)};

struct Served {
    std::unique_ptr<Service> service;
    std::shared_ptr<KeychainTrustStore> store;
};
Served serve(const Service::Setup& setup) {
    const char* bus = std::getenv("VELTO_PRIVATE_BUS");
    for (int attempt = 0; bus && attempt < 50; ++attempt) {
        auto service = std::make_unique<Service>(bus, setup);
        if (service->running()) return {std::move(service), makeSystemTrustStore(kService)};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

std::optional<std::string> refusal(TrustStore& store, const PairedPeer& peer) {
    try {
        store.remember(peer);
    } catch (const TrustStoreError& e) {
        return e.reason();
    }
    return std::nullopt;
}

TEST(SecretServiceNoDefaultTest, APairingGoesToTheKeyringThereIsAndNeverToNone) {
    VELTO_ON_PRIVATE_BUS();
    struct Case {
        const char* what;
        std::vector<Service::Collection> keyrings;
        // The keyring (its path's last element) the pairing goes to.
        std::string kept;
        // Prompts run: the unlock of the closed wallets that may hold the phones, one dialog for all.
        int prompts;
    };
    const Case cases[] = {
        {"one wallet, closed", {{"kdewallet", "kdewallet", true, {}}}, "kdewallet", 1},
        {"one wallet, open", {{"kdewallet", "kdewallet", false, {}}}, "kdewallet", 0},
        // Nothing read: the closed one may hold the phones, and the read says so; Pair... opens it.
        {"two wallets, one open",
         {{"kdewallet", "kdewallet", true, {}}, {"work", "Work", false, {}}},
         "kdewallet",
         1},
        // Either may hold the phones: Pair... opens both, with one dialog.
        {"two wallets, both closed",
         {{"kdewallet", "kdewallet", true, {}}, {"work", "Work", true, {}}},
         "kdewallet",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Service::Setup setup;
        setup.collections = c.keyrings;
        const auto [service, store] = serve(setup);
        ASSERT_TRUE(service);
        ASSERT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);

        EXPECT_THAT(store->read().problem.value_or(""), Not(HasSubstr("no keyring")));
        // Pair...: the store is opened, then the pairing kept.
        const auto opening = store->open();
        EXPECT_EQ(opening.outcome, Opened::open) << opening.reason;
        EXPECT_EQ(refusal(*store, kPhone), std::nullopt);
        EXPECT_EQ(service->calls("Prompt.Prompt"), c.prompts);
        EXPECT_EQ(service->calls("Collection.CreateItem", Service::collectionPath(c.kept)), 1);
        EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{kPhone});
    }
}

// Before anything was read, nothing says which of several closed wallets may hold the phones: a pairing then
// says that there is no default keyring, naming those there are, and unlocks and makes nothing.
TEST(SecretServiceNoDefaultTest, SeveralClosedKeyringsAndNoDefaultAreSaidSo) {
    VELTO_ON_PRIVATE_BUS();
    Service::Setup setup;
    setup.collections = {{"kdewallet", "kdewallet", true, {}}, {"work", "Work", true, {}}};
    const auto [service, store] = serve(setup);
    ASSERT_TRUE(service);
    const std::string said =
        "the keyring service names no default keyring - make one of the kdewallet and Work "
        "keyrings the default, or unlock the one to keep Velto's keys in";
    const auto opening = store->open();
    EXPECT_EQ(opening.outcome, Opened::failed);
    EXPECT_EQ(opening.reason, said);
    EXPECT_EQ(refusal(*store, kPhone), said);
    EXPECT_EQ(service->calls("Prompt.Prompt"), 0);
    EXPECT_EQ(service->calls("Collection.CreateItem"), 0);
    EXPECT_TRUE(service->locked(Service::collectionPath("kdewallet")));
    EXPECT_TRUE(service->locked(Service::collectionPath("work")));
}

} // namespace
} // namespace velto
