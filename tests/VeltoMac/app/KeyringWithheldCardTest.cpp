// The panel's keyring card while the keyring is open but keeps the phones' keys from Velto, in the words the
// keyring store gives (KeePassXC's, as its real tests read them): a leave for one read says so and offers
// Unlock, which asks again; a refusal the service holds offers no Unlock that cannot work. Neither is told as
// a locked keyring.

#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/MenuBarPanel.h"
#include "VeltoMac/app/PairingArtworkItem.h"
#include "VeltoMac/app/SymbolImageProvider.h"
#include "security/KeychainTrustStore.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/HubHarness.h"
#include "tests/support/QtTestLoop.h"
#include "tests/support/SimulatedPhone.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Status = VeltoServer::Status;

// The test plants each of these texts in the fake store and expects it back unchanged at the start
// of the card's detail, so it checks that the words are passed on whole.
constexpr const char* kOnce =
    "KeePassXC let Velto read the key of a paired phone only once (\"Allow Selected\" without \"Remember\") "
    "- "
    "Unlock\u2026 asks for it again, and with \"Remember\" ticked Velto may read it while both run";
constexpr const char* kRefused =
    "KeePassXC refuses Velto the keys of the paired phones while both run (\"Deny All & Future\" in its "
    "access "
    "dialog) - press Disconnect beside Velto in KeePassXC's settings (Secret Service Integration) and then "
    "Pair\u2026, or quit Velto and start it again, to be asked again";

constexpr const char* kDialogClosed = "KeePassXC's access dialog closed without letting Velto read the key "
                                      "of a paired phone - Unlock\u2026 asks "
                                      "again; after \"Deny All & Future\", press Disconnect beside Velto in "
                                      "KeePassXC's settings (Secret Service "
                                      "Integration) first";

// Each row first lets a paired phone connect while its key can be read, then withholds the key and
// reloads, and only then builds the panel over the hub, so the card shows a key lost after a good
// read.
TEST(KeyringWithheldCardTest, PhonesWithheldByAnOpenKeyringAreNotToldAsALockedKeyring) {
    VELTO_REQUIRE_DISPLAY();
    // The flag is used twice: it tells the fake store whether unlocking can help, and it is the
    // visibility expected of the Unlock button.
    struct Row {
        const char* label;
        const char* words;
        bool unlockable;
        const char* title;
    };
    for (const Row& row : {Row{"allowed-once", kOnce, true, "Paired phones are withheld"},
                           Row{"dialog-closed", kDialogClosed, true, "Paired phones are withheld"},
                           Row{"refused", kRefused, false, "Paired phones cannot be read"}}) {
        SCOPED_TRACE(row.label);
        test::HubHarness h;
        h.clockTimestamps = true;
        auto keyring = std::make_shared<test::FakeSecretStore>();
        // The first store is the keyring told to withhold below; the second is a separate fake
        // that stays as it was made.
        h.otherStore = std::make_shared<KeychainTrustStore>("com.velto.pairedPeers", keyring,
                                                            std::make_shared<test::FakeSecretStore>());
        const auto pixel = test::HubHarness::peer(1, "Pixel");
        // The pairing is stored before the hub starts, and the simulated phone takes the same
        // device ID and key, so it connects as one already paired.
        h.otherStore->remember(pixel);
        auto& hub = h.started();
        auto phone = std::make_shared<test::SimulatedPhone>(pixel.deviceID, "Pixel", hub.deviceID());
        phone->key = pixel.key();
        h.listener()->links.push(phone->hubEnd);
        phone->start(h.vt.io);
        h.run();
        ASSERT_TRUE(hub.status().is<Status::Connected>());
        // The phone's read let it in; the next read finds its key kept back.
        keyring->withholdItems(row.words, row.unlockable);
        // Withholding changes only the fake; the reload makes the hub read the keys again, and the
        // run lets that finish before the bridge is made.
        hub.keys().reload();
        h.run();

        // Declared before the engine and the view, the bridge is destroyed after them; the context
        // property does not own it, so QML bindings to it need this order.
        HubBridge bridge(h.hub);
        QQmlEngine engine;
        // The engine takes ownership of the provider, so nothing here deletes it.
        engine.addImageProvider("symbol", new SymbolImageProvider);
        qmlRegisterType<PairingArtworkItem>("Velto", 1, 0, "PairingArtwork");
        engine.rootContext()->setContextProperty("hub", &bridge);
        QQuickView view(&engine, nullptr);
        view.setResizeMode(QQuickView::SizeViewToRootObject);
        // Loading resolves the type, the image provider and "hub", so all three are set up first.
        view.setSource(QUrl("qrc:/velto/qml/MenuBarPanel.qml"));
        view.show();
        test::spin(50);
        test::saveScreenshot(view.grabWindow(), QString("panel-keyring-items-") + row.label);
        EXPECT_EQ(bridge.keyringTitle(), row.title);
        EXPECT_EQ(bridge.keyringDetail(),
                  QString::fromStdString(std::string(row.words) + ". Phones read before still connect."));
        // The button is looked up by object name and must exist in the refused row too, where it
        // is only hidden.
        const auto* unlock = view.rootObject()->findChild<QQuickItem*>("keyring.unlock");
        ASSERT_TRUE(unlock);
        EXPECT_EQ(unlock->isVisible(), row.unlockable);
    }
}

} // namespace
} // namespace velto
