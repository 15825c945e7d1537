// The studio password kept in KeePassXC as users run it (per-item confirmation, its default), through the
// same conversation as the paired phones' keys: after a restart of Velto (its item made by another process,
// as KeePassXC sees a new run), with the database open and with it locked. A read or a write asks nobody; the
// one Unlock that opens the phones' keyring and items opens the password's too; a new password is written
// over the old one in place; and what KeePassXC keeps of deleted entries (its Recycle Bin, saved in the
// database) holds no old password and no forgotten phone's key.

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/SecretServiceStore.h"
#include "platform/linux/keyring/SecretServiceStudioPassword.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "tests/support/PrivateKeePassXC.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::KeePassXCDesk;
using test::PrivateKeePassXC;
using Outcome = StudioPasswordStore::Outcome;
using Secret = Lookup<SecretBytes>;

constexpr const char* kPhones = "com.velto.test";
constexpr const char* kLabel = "OBS WebSocket password";

SecretBytes bytes(std::string_view text) {
    return SecretBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The saved database without the entries' histories. KeePassXC keeps each entry's earlier versions (ten by
// default) with it, into the Recycle Bin too, and the Secret Service has no call that clears them: what Velto
// can leave is the entries themselves.
std::string withoutHistory(std::string xml) {
    for (auto start = xml.find("<History>"); start != std::string::npos;
         start = xml.find("<History>", start)) {
        const auto end = xml.find("</History>", start);
        if (end == std::string::npos) break;
        xml.erase(start, end + std::string_view("</History>").size() - start);
    }
    return xml;
}

int dialogs(KeePassXCDesk& desk) {
    return desk.shown("Unlock Database") + desk.shown("Access Request") + desk.shown("Delete") +
           desk.shown("Confirm");
}

// Whether the saved database holds `secret`, as text or as base64 (how KeePassXC keeps a binary secret).
bool holds(const std::string& saved, std::string_view secret) {
    std::string encoded(4 * ((secret.size() + 2) / 3) + 1, '\0');
    encoded.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                               reinterpret_cast<const unsigned char*>(secret.data()),
                                               int(secret.size()))));
    return saved.find(secret) != std::string::npos || saved.find(encoded) != std::string::npos;
}

// After a restart with the database open: the password Velto stored before is locked on its own. A look says
// it cannot tell for a lock, counted in what the panel's Unlock opens, and asks nobody; a password committed
// then is refused as locked, asking nobody. The one Unlock asks KeePassXC's leave for the phones' item and
// the password's together; then the password reads, is written over in place, and removed. The database saved
// afterwards holds none of the passwords, nor the key of the phone forgotten.
TEST(KeePassXCStudioPasswordTest, AfterARestartOneUnlockLetsVeltoReadAndReplaceIt) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const std::string phoneKey(32, 'P');
    const auto phoneID = PairedPeer{{7, 9}, "Phone", {}}.deviceID;
    ASSERT_TRUE(KeePassXCDesk::plantAlone(std::string(StudioPasswordStore::service), kLabel, "obs-before"));
    ASSERT_TRUE(KeePassXCDesk::plant(kPhones, DeviceIDText::encode(phoneID), "Phone", phoneKey));

    const auto keyring = std::make_shared<SecretServiceStore>();
    const auto phones = makeSystemTrustStore(kPhones, keyring);
    SecretServiceStudioPassword studio(keyring);
    EXPECT_TRUE(phones->read().locked);
    const auto looked = studio.read();
    ASSERT_TRUE(looked.isUnknown()) << "withheld, not absent";
    EXPECT_TRUE(looked.problem().withheld);
    EXPECT_EQ(looked.problem().why,
              std::string("the ") + PrivateKeePassXC::databaseName + " keyring keeps it locked");
    const auto locked = studio.write(bytes("obs-typed").bytes());
    EXPECT_TRUE(locked.locked) << testing::PrintToString(locked);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(dialogs(desk), 0) << "neither a look nor a commit asks anybody";

    // The user's one Unlock (the panel's, or the field's: the same open()).
    int asked = 0;
    // Owner: this test, which joins it below.
    std::thread user([&] { asked += desk.answer("Access Request"); });
    EXPECT_EQ(keyring->open().outcome, SecretStore::Opening::Outcome::open);
    user.join();
    EXPECT_GE(asked, 1) << "KeePassXC was asked for its leave";
    EXPECT_FALSE(keyring->isLocked());
    EXPECT_EQ(studio.read(), Secret::found(bytes("obs-before")));
    EXPECT_EQ(phones->read().peers.size(), 1u) << "the phone's item was let through by the same Unlock";

    EXPECT_EQ(studio.write(bytes("obs-after").bytes()), Outcome::done());
    EXPECT_EQ(studio.read(), Secret::found(bytes("obs-after")));
    const auto items = keyring->list(std::string(StudioPasswordStore::service));
    ASSERT_TRUE(items.isFound());
    EXPECT_EQ(items->size(), 1u) << "written over in place";
    EXPECT_EQ(studio.write(std::nullopt), Outcome::done());
    EXPECT_EQ(studio.read(), Secret::absent());
    EXPECT_NO_THROW(phones->forget(phoneID));
    EXPECT_EQ(dialogs(desk), 0);

    std::string saved;
    for (int i = 0; i < 50 && (saved.empty() || saved.find("Recycle Bin") == std::string::npos); ++i) {
        std::this_thread::sleep_for(100ms);
        saved = KeePassXCDesk::saved();
    }
    ASSERT_NE(saved.find("Recycle Bin"), std::string::npos) << "KeePassXC keeps what is deleted";
    EXPECT_FALSE(holds(saved, "obs-typed")) << "a password never stored is nowhere";
    saved = withoutHistory(saved);
    for (const char* secret : {"obs-before", "obs-after"})
        EXPECT_FALSE(holds(saved, secret)) << secret;
    EXPECT_FALSE(holds(saved, phoneKey)) << "the forgotten phone's key";
}

// With the database locked (a restart after a login): a look and a commit bring up no "Unlock Database"
// (nothing typed goes to KeePassXC's password box), and say the keyring is locked. The user's Unlock opens
// the database, and KeePassXC's leave for the item made by the earlier run; then the committed password is
// written over the old one.
TEST(KeePassXCStudioPasswordTest, WithTheDatabaseLockedACommitAsksNobodyAndTheUnlockOpensIt) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    ASSERT_TRUE(KeePassXCDesk::plantAlone(std::string(StudioPasswordStore::service), kLabel, "obs-before"));
    ASSERT_TRUE(KeePassXCDesk::lock());

    const auto keyring = std::make_shared<SecretServiceStore>();
    SecretServiceStudioPassword studio(keyring);
    const auto looked = studio.read();
    ASSERT_TRUE(looked.isUnknown());
    EXPECT_TRUE(looked.problem().withheld);
    EXPECT_TRUE(keyring->isLocked());
    for (const char* typed : {"o", "obs-typed"}) {
        const auto locked = studio.write(bytes(typed).bytes());
        EXPECT_EQ(locked, Outcome::lockedAway(std::string("the ") + PrivateKeePassXC::databaseFile +
                                              " keyring is locked"));
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(dialogs(desk), 0) << "no Unlock Database from a commit";
    EXPECT_EQ(KeePassXCDesk::locked(), true);

    // The Unlock: the database's password, then (the item being another run's) KeePassXC's leave. Two
    // presses at most while the database's Unlock does not yet go on to the items.
    int presses = 0;
    for (; presses < 2 && keyring->isLocked(); ++presses) {
        // Owner: this test, which joins it below.
        std::thread user([&] {
            if (!desk.answer("Unlock Database", PrivateKeePassXC::password, 5000))
                desk.answer("Access Request", {}, 5000);
            desk.answer("Access Request", {}, 3000);
        });
        EXPECT_EQ(studio.unlock(), Outcome::done());
        user.join();
        studio.read();
    }
    EXPECT_FALSE(keyring->isLocked());
    EXPECT_EQ(studio.read(), Secret::found(bytes("obs-before")));
    EXPECT_EQ(studio.write(bytes("obs-typed").bytes()), Outcome::done());
    EXPECT_EQ(studio.read(), Secret::found(bytes("obs-typed")));
    EXPECT_EQ(dialogs(desk), 0);
    // KeePassXC saves each change soon after it: read once the last one is in.
    std::string saved;
    for (int i = 0; i < 50 && !holds(saved, "obs-typed"); ++i) {
        std::this_thread::sleep_for(100ms);
        saved = KeePassXCDesk::saved();
    }
    ASSERT_TRUE(holds(saved, "obs-typed"));
    EXPECT_FALSE(holds(withoutHistory(saved), "obs-before")) << "written over, no copy of the old one";
    EXPECT_EQ(presses, 1) << "one Unlock opened the database and the item";
}

// One keyring state, every view: a leave given in KeePassXC's dialog through the password field's Unlock, a
// lock, and the panel's Unlock each reach both readers at once (the paired phones' and the field's), which
// look again when told, whichever asked.
TEST(KeePassXCStudioPasswordTest, WhatTheKeyringDoesReachesBothReadersAtOnce) {
    VELTO_BESIDE_KEEPASSXC();
    KeePassXCDesk desk;
    ASSERT_TRUE(desk.isOpen());
    const auto phoneID = PairedPeer{{7, 9}, "Phone", {}}.deviceID;
    ASSERT_TRUE(KeePassXCDesk::plantAlone(std::string(StudioPasswordStore::service), kLabel, "obs-before"));
    ASSERT_TRUE(KeePassXCDesk::plant(kPhones, DeviceIDText::encode(phoneID), "Phone", std::string(32, 'P')));
    // Outlive the readers, whose watch calls their observers until they go.
    std::atomic<int> phonesTold{0}, fieldTold{0};
    const auto keyring = std::make_shared<SecretServiceStore>();
    const auto phones = makeSystemTrustStore(kPhones, keyring);
    SecretServiceStudioPassword studio(keyring);
    phones->setAccessObserver([&] { ++phonesTold; });
    studio.setChangeObserver([&] { ++fieldTold; });
    ASSERT_TRUE(phones->read().locked);
    ASSERT_TRUE(studio.read().isUnknown());
    const auto told = [&](std::atomic<int>& count, int before) {
        for (int i = 0; i < 100 && count <= before; ++i)
            std::this_thread::sleep_for(50ms);
        return count > before;
    };

    // The field's Unlock, answered "Allow Selected" with "Remember": the phones hear of it.
    int phonesBefore = phonesTold;
    // Owner: this test, which joins it below.
    std::thread user([&] { desk.answerAccess(KeePassXCDesk::Access::allowSelected); });
    EXPECT_EQ(studio.unlock(), Outcome::done());
    user.join();
    EXPECT_TRUE(told(phonesTold, phonesBefore)) << "the phones' reader was not told of the leave";
    EXPECT_EQ(phones->read().peers.size(), 1u);

    // A lock, as KeePassXC's own lock button makes it: both hear of it.
    phonesBefore = phonesTold;
    int fieldBefore = fieldTold;
    ASSERT_TRUE(KeePassXCDesk::lock());
    EXPECT_TRUE(told(phonesTold, phonesBefore));
    EXPECT_TRUE(told(fieldTold, fieldBefore)) << "the field's reader was not told of the lock";

    // The panel's Unlock: the field hears of it.
    fieldBefore = fieldTold;
    // Owner: this test, which joins it below.
    std::thread typing([&] { desk.answer("Unlock Database", PrivateKeePassXC::password); });
    EXPECT_EQ(keyring->open().outcome, SecretStore::Opening::Outcome::open);
    typing.join();
    EXPECT_TRUE(told(fieldTold, fieldBefore)) << "the field's reader was not told of the unlock";
    EXPECT_EQ(studio.read(), Secret::found(bytes("obs-before")));
    phones->setAccessObserver({});
    studio.setChangeObserver({});
}

} // namespace
} // namespace velto
