// What each Secret Service answers, said right: against a stand-in service on a private bus, for the answers
// no real service gives on demand (a KeePassXC database or a KWallet wallet by its label, a session refused
// in the service's own ways, an item whose properties come with the wrong type, an unlock that says done and
// did nothing).

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/FileSecretStore.h"
#include "platform/linux/keyring/SecretServiceConversation.h"
#include "platform/linux/keyring/SecretServicePrompt.h"
#include "platform/linux/keyring/SecretServiceStore.h"
#include "platform/linux/keyring/SecretServiceStudioPassword.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "security/TrustStoreError.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/PrivateBusTest.h"
#include "tests/support/StandInSecretService.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

using Service = test::StandInSecretService;
using Opened = SecretStore::Opening::Outcome;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kService = "com.velto.test";

PairedPeer phone(uint64_t n) {
    return {{n, n}, "Phone " + std::to_string(n), SecretBytes(PairedPeer::keyLength, uint8_t(n))};
}

// An item as Velto writes it, through libsecret's schema of generic passwords.
Service::Item itemOf(const std::string& service, std::optional<std::string> account, std::string label,
                     const SecretBytes& secret) {
    return Service::itemOf(service, std::move(account), std::move(label), secret.bytes());
}

Service::Item itemOf(const PairedPeer& peer) {
    return itemOf(kService, DeviceIDText::encode(peer.deviceID), peer.displayName, peer.keyBytes);
}

// One keyring, the default one, labelled as the service labels it.
Service::Setup oneKeyring(std::string label, bool locked, std::vector<Service::Item> items) {
    Service::Setup setup;
    setup.collections = {{"c1", std::move(label), locked, std::move(items)}};
    setup.defaultCollection = "c1";
    return setup;
}

// The stand-in on the test's private bus, and Velto's store of the paired phones on it, which goes first;
// no service where it does not serve. The bus may still be letting the name go from the stand-in before.
struct Served {
    std::unique_ptr<Service> service;
    std::shared_ptr<KeychainTrustStore> store;
};
Served serve(const Service::Setup& setup) {
    const char* bus = std::getenv("VELTO_PRIVATE_BUS");
    // Each keyring served to a first start of Velto's: nothing it recorded of an earlier case's (the child's
    // private home).
    std::error_code ignored;
    if (bus) std::filesystem::remove_all(FileSecretStore::defaultFolder(), ignored);
    for (int attempt = 0; bus && attempt < 50; ++attempt) {
        auto service = std::make_unique<Service>(bus, setup);
        if (service->running()) return {std::move(service), makeSystemTrustStore(kService)};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// Why the store refused to keep the phone; none when it kept it.
std::optional<std::string> refusal(TrustStore& store, const PairedPeer& peer) {
    try {
        store.remember(peer);
    } catch (const TrustStoreError& e) {
        return e.reason();
    }
    return std::nullopt;
}

std::optional<std::string> forgetRefusal(TrustStore& store, const PairedPeer& peer) {
    try {
        store.forget(peer.deviceID);
    } catch (const TrustStoreError& e) {
        return e.reason();
    }
    return std::nullopt;
}

// A keyring is named by its label in every message, whatever the service: a KeePassXC database, a KWallet
// wallet, a key locked on its own; never "the login keyring", which only GNOME Keyring has.
TEST(SecretServiceAnswersTest, KeyringsAreNamedByTheirLabels) {
    VELTO_ON_PRIVATE_BUS();
    struct Case {
        const char* what;
        const char* label;
        bool keyringLocked;
        std::string problem;
        std::string forgetRefused;
        // Where a new phone's pairing is refused.
        std::optional<std::string> newPhoneRefused;
    };
    // A pairing into a locked keyring is refused before its write, as where phones were kept before.
    const Case cases[] = {
        {"a locked KeePassXC database", "Passwords", true,
         "the Passwords keyring is locked - the paired phones in it cannot be read until it is unlocked",
         "the Passwords keyring is locked", "the Passwords keyring is locked - unlock it, then pair again"},
        {"a locked KWallet wallet", "kdewallet", true,
         "the kdewallet keyring is locked - the paired phones in it cannot be read until it is unlocked",
         "the kdewallet keyring is locked", "the kdewallet keyring is locked - unlock it, then pair again"},
        {"a key locked on its own", "Passwords", false,
         "the Passwords keyring keeps the key of a paired phone locked - unlock it to let Velto read it",
         "the Passwords keyring keeps the phone's key locked", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto item = itemOf(phone(1));
        item.locked = !c.keyringLocked;
        const auto [service, store] = serve(oneKeyring(c.label, c.keyringLocked, {item}));
        ASSERT_TRUE(service);
        ASSERT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);

        const auto reading = store->read();
        // Before the keyring was ever seen keeping a phone (a first start), a locked one says why a phone not
        // read may still be paired, not that paired phones cannot be read.
        if (c.keyringLocked)
            EXPECT_THAT(reading.othersUnknown.value_or(""),
                        HasSubstr(std::string("the ") + c.label + " keyring is locked - "));
        else
            EXPECT_EQ(reading.problem, c.problem);
        EXPECT_TRUE(reading.locked);
        EXPECT_TRUE(reading.peers.empty());
        const auto known = store->peer(phone(1).deviceID);
        ASSERT_TRUE(known.isUnknown()) << "withheld, not absent";
        EXPECT_THAT(known.problem().why, HasSubstr(std::string("the ") + c.label + " keyring"));
        // Paired again: the phone's earlier key cannot be read, which says where it is kept; where the
        // keyring was never seen keeping a phone, the lock is said as for a new phone.
        const auto pairedAgain = refusal(*store, phone(1));
        EXPECT_EQ(pairedAgain, c.keyringLocked ? c.newPhoneRefused : std::optional(c.problem));
        const auto forgotten = forgetRefusal(*store, phone(1));
        EXPECT_EQ(forgotten, c.forgetRefused);
        const auto newPhone = refusal(*store, phone(2));
        EXPECT_EQ(newPhone, c.newPhoneRefused);
        for (const auto& said : {reading.problem, reading.othersUnknown, std::optional(known.problem().why),
                                 pairedAgain, forgotten, newPhone})
            EXPECT_THAT(said.value_or(""), Not(HasSubstr("login")));
    }
}

// An encrypted session the service refuses or cannot give: a save and a read say why, in words the user can
// act on where there is something to do (KWallet without its crypto plugin); one that offers none is not
// spoken to in the clear. One it gives carries the keys both ways.
TEST(SecretServiceAnswersTest, AnEncryptedSessionNotGivenSaysWhy) {
    VELTO_ON_PRIVATE_BUS();
    struct Case {
        const char* what;
        Service::Encryption encryption;
        // What a save and a read say; none where both go through.
        std::optional<std::string> why;
    };
    const Case cases[] = {
        {"a public value of 1", Service::Encryption::notAKey,
         "it answered the opening of an encrypted session with a value that is not a key"},
        {"a public value that is not bytes", Service::Encryption::notBytes,
         "it answered the opening of an encrypted session with a value that is not a key"},
        {"KWallet without its crypto plugin", Service::Encryption::noCryptoPlugin,
         "it cannot encrypt what crosses the bus without its crypto plugin (for KWallet, install "
         "libqca-qt5-2-plugins, then restart kwalletd) - it said: createDLGroup failed: maybe libqca-ossl is "
         "missing"},
        {"no encryption offered", Service::Encryption::refused,
         "it offers no encrypted session, and Velto sends no key across the session bus unencrypted - GNOME "
         "Keyring, KeePassXC and KWallet (with libqca-qt5-2-plugins) offer one"},
        {"encryption offered", Service::Encryption::offered, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto setup = oneKeyring("kdewallet", false, {itemOf(phone(1))});
        setup.encryption = c.encryption;
        const auto [service, store] = serve(setup);
        ASSERT_TRUE(service);

        // Saved first: a read that failed has the next calls wait for the service's pause.
        const auto refused = refusal(*store, phone(2));
        const auto reading = store->read();
        const auto known = store->peer(phone(1).deviceID);
        if (!c.why) {
            EXPECT_EQ(reading.peers, (std::vector<PairedPeer>{phone(1), phone(2)}));
            EXPECT_EQ(known, phone(1));
            EXPECT_EQ(refused, std::nullopt);
            const auto saved = phone(2).keyBytes;
            EXPECT_EQ(service->secretsOf({{"account", DeviceIDText::encode(phone(2).deviceID)}}),
                      (std::vector<std::vector<uint8_t>>{{saved.bytes().begin(), saved.bytes().end()}}));
            continue;
        }
        EXPECT_THAT(reading.problem.value_or(""), HasSubstr(*c.why));
        EXPECT_THAT(reading.problem.value_or(""), Not(HasSubstr("did not answer"))) << "it answered";
        EXPECT_FALSE(reading.locked);
        ASSERT_TRUE(known.isUnknown()) << "not read, not absent";
        EXPECT_THAT(known.problem().why, HasSubstr(*c.why));
        ASSERT_TRUE(refused);
        EXPECT_THAT(*refused, HasSubstr(*c.why));
        EXPECT_THAT(*refused, Not(HasSubstr("()")));
        EXPECT_TRUE(service->secretsOf({{"account", DeviceIDText::encode(phone(2).deviceID)}}).empty());
    }
}

// A write the service answers with an error may have been done all the same, or half done (KWallet makes the
// item before it finds the session it was sent in forgotten): a forgotten session is opened again and the
// write made once more; otherwise what is there is looked at, and a write that took is kept and said, one
// that did not is taken back. A new phone and one paired again (its earlier key kept) alike.
TEST(SecretServiceAnswersTest, AWriteAnsweredWithAnErrorIsLookedAtAndKeptOrTakenBack) {
    VELTO_ON_PRIVATE_BUS();
    const auto log = std::make_shared<test::CapturingLogSink>();
    const auto previous = setLogSink(log);
    struct Case {
        const char* what;
        Service::Writing writing;
        bool pairedBefore;
        bool saved;
        // Said in the log where the service's error is not taken at its word.
        const char* said;
    };
    const Case cases[] = {
        {"a session forgotten, a new phone", Service::Writing::forgetsASession, false, true, nullptr},
        {"a session forgotten, paired again", Service::Writing::forgetsASession, true, true, nullptr},
        {"done, a new phone", Service::Writing::errsAfterDoing, false, true, "but it holds what was written"},
        {"done, paired again", Service::Writing::errsAfterDoing, true, true, "but it holds what was written"},
        {"half done, a new phone", Service::Writing::errsHalfDone, false, false,
         "the item it made was taken back"},
        {"half done, paired again", Service::Writing::errsHalfDone, true, false, nullptr},
    };
    const PairedPeer before = phone(1);
    PairedPeer now = phone(1);
    now.keyBytes = SecretBytes(PairedPeer::keyLength, 0x5a);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        auto setup = oneKeyring("kdewallet", false,
                                c.pairedBefore ? std::vector{itemOf(before)} : std::vector<Service::Item>{});
        setup.writing = c.writing;
        const auto [service, store] = serve(setup);
        ASSERT_TRUE(service);

        const auto refused = refusal(*store, now);
        EXPECT_EQ(!refused, c.saved) << refused.value_or("");
        if (refused) EXPECT_THAT(*refused, HasSubstr("could not be written"));
        const auto kept = service->secretsOf({{"account", DeviceIDText::encode(now.deviceID)}});
        const auto& expected = c.saved ? now.keyBytes : before.keyBytes;
        if (c.saved || c.pairedBefore)
            EXPECT_EQ(kept, (std::vector<std::vector<uint8_t>>{
                                {expected.bytes().begin(), expected.bytes().end()}}));
        else
            EXPECT_EQ(kept, std::vector<std::vector<uint8_t>>{}) << "nothing half made is left";
        EXPECT_EQ(store->read().peers, c.saved          ? std::vector{now}
                                       : c.pairedBefore ? std::vector{before}
                                                        : std::vector<PairedPeer>{});
        if (c.said) EXPECT_THAT(log->texts("keyring"), testing::Contains(HasSubstr(c.said)));
    }
    setLogSink(previous);
}

// An item whose attributes do not come as text (a{sv} where a{ss} belongs, or none at all) is not dropped
// without a word: whose it is cannot be told, so no phone is taken for unpaired, and the reading says so
// (the hub logs a reading's problem); the phones beside it are read.
TEST(SecretServiceAnswersTest, AnItemWhoseAttributesDoNotReadIsNoPhoneFewer) {
    VELTO_ON_PRIVATE_BUS();
    for (const auto given : {Service::AttributesGiven::variants, Service::AttributesGiven::none}) {
        SCOPED_TRACE(given == Service::AttributesGiven::variants ? "as a{sv}" : "none");
        auto unreadable = itemOf(phone(2));
        unreadable.attributesGiven = given;
        const auto [service, store] = serve(oneKeyring("Passwords", false, {itemOf(phone(1)), unreadable}));
        ASSERT_TRUE(service);

        const std::string why = "the Passwords keyring holds an item of Velto's whose attributes do not read "
                                "as text - which phone it pairs cannot be told";
        const auto reading = store->read();
        EXPECT_EQ(reading.peers, std::vector<PairedPeer>{phone(1)});
        EXPECT_EQ(reading.problem, why);
        EXPECT_TRUE(reading.partial) << "the phone read stands";
        EXPECT_EQ(reading.othersUnknown, why) << "no phone is taken for unpaired";
        EXPECT_FALSE(reading.locked);

        const auto lookedUp = store->peer(phone(2).deviceID);
        ASSERT_TRUE(lookedUp.isUnknown()) << "cannot tell, not absent: the phone is not answered unknownPeer";
        EXPECT_EQ(lookedUp.problem().why, why);
        EXPECT_EQ(store->peer(phone(1).deviceID), phone(1));
        EXPECT_THROW(store->allPeers(), TrustStoreError) << "which phones are paired cannot be told";
    }
}

// An unlock is open only where every keyring asked for is seen unlocked after its dialog: a service that
// answers done and did nothing leaves it locked, and says which.
TEST(SecretServiceAnswersTest, AnUnlockIsOpenOnlyWhenTheKeyringIsSeenUnlocked) {
    VELTO_ON_PRIVATE_BUS();
    struct Case {
        const char* what;
        Service::Unlocking unlocking;
        SecretStore::Opening opening;
        bool unlocked;
    };
    const Case cases[] = {
        {"unlocked", Service::Unlocking::unlocks, {Opened::open, {}}, true},
        {"done, and nothing unlocked",
         Service::Unlocking::saysDoneDoesNothing,
         {Opened::failed, "the Passwords keyring is still locked after its dialog"},
         false},
        {"dismissed", Service::Unlocking::dismissed, {Opened::notUnlocked, {}}, false},
        {"unlocked, and the service gone at once",
         Service::Unlocking::unlocksAndLeaves,
         {Opened::failed, "the keyring service did not say whether it is unlocked now"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto setup = oneKeyring("Passwords", true, {itemOf(phone(1))});
        setup.unlocking = c.unlocking;
        const auto [service, store] = serve(setup);
        ASSERT_TRUE(service);
        ASSERT_TRUE(store->read().locked);

        const auto opening = store->open();
        EXPECT_EQ(opening.outcome, c.opening.outcome);
        EXPECT_EQ(opening.reason, c.opening.reason);
        EXPECT_EQ(service->calls("Prompt.Prompt"), 1);
        EXPECT_EQ(service->locked(Service::collectionPath("c1")), !c.unlocked);
        const bool open = c.opening.outcome == Opened::open;
        EXPECT_EQ(store->isOpen(), open);
        EXPECT_EQ(store->read().peers, open ? std::vector<PairedPeer>{phone(1)} : std::vector<PairedPeer>{});
    }
}

// kwalletd holds a wallet open (a login's hand-off) while its collection still says locked: the watch takes
// it, asking nobody. Should kwalletd's idle close shut it between the watch's look and the unlock, no
// password dialog comes up for a look, nor is one waited for: the wallet is said locked, for the user's
// Unlock.
TEST(SecretServiceAnswersTest, AWalletKWalletHoldsOpenIsTakenWithoutADialogEvenAsItsIdleCloseShutsIt) {
    VELTO_ON_PRIVATE_BUS();
    for (const bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "shut by its idle close meanwhile" : "held open");
        auto setup = oneKeyring("kdewallet", true, {itemOf(phone(1))});
        setup.kwallet = Service::Setup::Wallets{{"kdewallet"}, closes};
        const auto [service, store] = serve(setup);
        ASSERT_TRUE(service);

        const auto reading = store->read();
        EXPECT_EQ(service->passwordDialogs(), 0) << "a look raised kwalletd's password dialog";
        EXPECT_EQ(reading.locked, closes) << reading.problem.value_or("");
        EXPECT_EQ(reading.peers, closes ? std::vector<PairedPeer>{} : std::vector{phone(1)});
        EXPECT_EQ(service->locked(Service::collectionPath("c1")), closes);
    }
}

// Who serves the keyring (KeePassXC's window, kwalletd) is asked of the bus once, and then followed by the
// names' own signals: the looks that follow ask the bus nothing more.
TEST(SecretServiceAnswersTest, WhoServesTheKeyringIsAskedOnceThenFollowed) {
    VELTO_ON_PRIVATE_BUS();
    // Outlives the filter, which may still run once it is removed.
    static std::atomic<int> asked{0};
    GError* error = nullptr;
    GDBusConnection* bus = secretservice::keyringBus(nullptr, &error);
    ASSERT_TRUE(bus) << (error ? error->message : "");
    const auto counting = [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
                             gpointer) -> GDBusMessage* {
        GVariant* body = g_dbus_message_get_body(message);
        const char* name = nullptr;
        if (!incoming && g_strcmp0(g_dbus_message_get_member(message), "GetNameOwner") == 0 && body &&
            g_variant_is_of_type(body, G_VARIANT_TYPE("(s)")))
            g_variant_get(body, "(&s)", &name);
        if (name && (g_str_equal(name, "org.keepassxc.KeePassXC.MainWindow") ||
                     g_str_equal(name, "org.kde.kwalletd5")))
            ++asked;
        return message;
    };
    const guint filter = g_dbus_connection_add_filter(bus, counting, nullptr, nullptr);
    {
        const Service service(std::getenv("VELTO_PRIVATE_BUS"), oneKeyring("Passwords", false, {}));
        ASSERT_TRUE(service.running());
        SecretServiceStore store;
        ASSERT_TRUE(store.waitForAnswer(10000));
        // Each removal looks at the keyring again.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(store.remove(kService, "someone"), 0);
    }
    g_dbus_connection_remove_filter(bus, filter);
    g_object_unref(bus);
    EXPECT_EQ(asked.load(), 2) << "once for each name";
}

// A look never searches every keyring at once (a service may ask to unlock them first: KeePassXC does):
// while a keyring is locked, a read of all the phones, a look-up of one and the studio password's read
// search only the keyrings that are unlocked, one by one.
TEST(SecretServiceAnswersTest, ALookSearchesOnlyTheKeyringsThatAreUnlocked) {
    VELTO_ON_PRIVATE_BUS();
    const SecretBytes studio{'o', 'b', 's'};
    struct Case {
        const char* what;
        bool defaultLocked;
    };
    for (const Case c : {Case{"another keyring locked", false}, Case{"the default keyring locked", true}}) {
        SCOPED_TRACE(c.what);
        Service::Setup setup;
        setup.collections = {
            {"c1",
             "Passwords",
             c.defaultLocked,
             {itemOf(phone(1)), itemOf(std::string(StudioPasswordStore::service), std::nullopt,
                                       "OBS WebSocket password", studio)}},
            {"c2", "kdewallet", true, {itemOf(phone(2))}},
        };
        setup.defaultCollection = "c1";
        const auto [service, store] = serve(setup);
        ASSERT_TRUE(service);
        SecretServiceStudioPassword studioPassword(std::make_shared<SecretServiceStore>());

        const auto reading = store->read();
        EXPECT_EQ(reading.peers,
                  c.defaultLocked ? std::vector<PairedPeer>{} : std::vector<PairedPeer>{phone(1)});
        EXPECT_TRUE(reading.othersUnknown) << "a phone kept in a locked keyring is not taken for unpaired";
        EXPECT_TRUE(store->peer(phone(2).deviceID).isUnknown());
        const auto one = store->peer(phone(1).deviceID);
        const auto password = studioPassword.read();
        if (c.defaultLocked) {
            EXPECT_TRUE(one.isUnknown());
            ASSERT_TRUE(password.isUnknown());
            EXPECT_TRUE(password.problem().withheld);
        } else {
            EXPECT_EQ(one, phone(1));
            EXPECT_EQ(password, Lookup<SecretBytes>::found(studio));
        }

        EXPECT_EQ(service->calls("Service.SearchItems"), 0);
        EXPECT_EQ(service->calls("Collection.SearchItems", Service::collectionPath("c2")), 0);
        EXPECT_EQ(service->calls("Collection.SearchItems", Service::collectionPath("c1")) > 0,
                  !c.defaultLocked);
    }
}

// The service's dialogs belong to the window on screen (the panel), named as the service takes a window.
TEST(SecretServiceAnswersTest, ADesktopsWindowHandleIsNamedAsTheServiceTakesIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"x11:400006", "4194310"}, {"x11:1a2B", "6699"},          {"x11:", ""},         {"x11:0", ""},
        {"x11:12g", ""},           {"x11:11111111111111111", ""}, {"wayland:7f2a", ""}, {"", ""},
    };
    for (const auto& [handle, window] : cases)
        EXPECT_EQ(secretservice::promptWindowOf(handle), window) << handle;
}

TEST(SecretServiceAnswersTest, TheServicesDialogIsRunForTheWindowOnScreen) {
    VELTO_ON_PRIVATE_BUS();
    auto served = serve(oneKeyring("Passwords", true, {itemOf(phone(1))}));
    ASSERT_TRUE(served.service);
    served.store->setDialogParent([] { return std::string("4194310"); });
    EXPECT_EQ(served.store->open().outcome, Opened::open);
    EXPECT_EQ(served.service->promptWindows(), std::vector<std::string>{"4194310"});
}

// What the service or the bus answered with, in words the user is told: never GDBus's own text.
TEST(SecretServiceAnswersTest, AFailuresWordsAreTheUsersNotGDBuss) {
    struct Case {
        const char* name;
        const char* message;
        const char* words;
    };
    const Case cases[] = {
        {"org.freedesktop.DBus.Error.UnknownMethod",
         "Object does not exist at path /org/freedesktop/secrets/x",
         "what was asked for is not there any more"},
        {"org.freedesktop.DBus.Error.ServiceUnknown", "The name org.freedesktop.secrets was not provided",
         "it is not running"},
        {"org.freedesktop.DBus.Error.NoReply", "Did not receive a reply", "it did not answer in time"},
        {"org.freedesktop.Secret.Error.IsLocked", "Cannot create an item in a locked collection",
         "it said: Cannot create an item in a locked collection"},
    };
    for (const auto& each : cases) {
        GError* error = g_dbus_error_new_for_dbus_error(each.name, each.message);
        EXPECT_EQ(secretservice::reasonOf(error), each.words) << each.name;
        g_error_free(error);
    }
    GError* timedOut = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
    EXPECT_EQ(secretservice::reasonOf(timedOut), "it did not answer in time");
    g_error_free(timedOut);
}

} // namespace
} // namespace velto
