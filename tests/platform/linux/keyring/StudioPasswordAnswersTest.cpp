// Which locked keyrings keep the studio password from being told, against a stand-in Secret Service with two
// keyrings: the default one, where the password goes, withholds it while locked; another locked keyring it
// was never seen in (a second KeePassXC database, say) does not. Neither a read nor a write searches every
// keyring at once, which a service may answer only after asking to unlock them.

#include "platform/linux/keyring/SecretServiceStore.h"
#include "platform/linux/keyring/SecretServiceStudioPassword.h"
#include "tests/support/PrivateBusTest.h"
#include "tests/support/StandInSecretService.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace velto {
namespace {

using Service = test::StandInSecretService;
using Outcome = StudioPasswordStore::Outcome;

std::unique_ptr<Service> serve(const Service::Setup& setup) {
    const char* bus = std::getenv("VELTO_PRIVATE_BUS");
    for (int attempt = 0; bus && attempt < 50; ++attempt) {
        auto service = std::make_unique<Service>(bus, setup);
        if (service->running()) return service;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

TEST(StudioPasswordAnswersTest, OnlyTheKeyringItGoesToOrWasSeenInWithholdsIt) {
    VELTO_ON_PRIVATE_BUS();
    const std::vector<uint8_t> typed = {'o', 'b', 's'};
    struct Case {
        const char* what;
        bool defaultLocked, otherLocked;
        // The read: withheld (and the words), or absent.
        bool withheld;
        std::string words;
    };
    const Case cases[] = {
        {"the default keyring locked", true, false, true, "the Passwords keyring is locked"},
        {"another keyring locked, never seen to hold it", false, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Service::Setup setup;
        setup.collections = {{"c1", "Passwords", c.defaultLocked, {}}, {"c2", "Work", c.otherLocked, {}}};
        setup.defaultCollection = "c1";
        const auto service = serve(setup);
        ASSERT_TRUE(service);
        const auto keyring = std::make_shared<SecretServiceStore>();
        SecretServiceStudioPassword studio(keyring);

        const auto read = studio.read();
        if (c.withheld) {
            ASSERT_TRUE(read.isUnknown());
            EXPECT_TRUE(read.problem().withheld);
            EXPECT_EQ(read.problem().why, c.words);
            EXPECT_TRUE(keyring->isLocked()) << "the Unlock offered opens it";
            EXPECT_EQ(studio.write(typed), Outcome::lockedAway(c.words));
            EXPECT_EQ(service->calls("Collection.CreateItem"), 0);
        } else {
            EXPECT_TRUE(read.isAbsent());
            EXPECT_FALSE(keyring->isLocked()) << "an unrelated keyring is not offered for an Unlock";
            EXPECT_EQ(studio.write(typed), Outcome::done());
            EXPECT_EQ(studio.read(), Lookup<SecretBytes>::found(SecretBytes(typed)));
        }
        EXPECT_EQ(service->calls("Service.SearchItems"), 0) << "no search of every keyring";
    }
}

// A write the keyring answers with an error, having made the item without its secret (as KWallet does), is
// taken back, and only what it made: another program's item under the same service, made beside it just
// then, stays.
TEST(StudioPasswordAnswersTest, AWriteAnsweredWithAnErrorTakesBackOnlyTheItemItMade) {
    VELTO_ON_PRIVATE_BUS();
    const std::string service(StudioPasswordStore::service);
    const std::vector<uint8_t> typed = {'o', 'b', 's'}, theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    Service::Setup setup;
    setup.collections = {{"c1", "kdewallet", false, {}}};
    setup.defaultCollection = "c1";
    setup.writing = Service::Writing::errsHalfDone;
    setup.madeBesideAWrite = Service::itemOf(service, "studio-2", "OBS WebSocket (another program)", theirs);
    const auto stand = serve(setup);
    ASSERT_TRUE(stand);
    SecretServiceStudioPassword studio(std::make_shared<SecretServiceStore>());

    EXPECT_NE(studio.write(typed), Outcome::done());
    EXPECT_EQ(stand->secretsOf({{"service", service}}), std::vector<std::vector<uint8_t>>{theirs})
        << "the half-made item goes, the other program's stays";
}

} // namespace
} // namespace velto
