#include "VeltoMac/settings/ConnectionPane.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoMac/settings/ConnectionPaneModel.h"
#include "security/KeychainTrustStore.h"
#include "tests/VeltoMac/settings/SettingsFixture.h"
#include "tests/support/FakeSecretStore.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Leg = LinkRoute::Leg;

// A keyring that the test can lock or silence, and the paired phones' store over it.
struct KeyringStore {
    std::shared_ptr<test::FakeSecretStore> keyring = std::make_shared<test::FakeSecretStore>();
    std::shared_ptr<KeychainTrustStore> store = std::make_shared<KeychainTrustStore>(
        "com.velto.pairedPeers", keyring, std::make_shared<test::FakeSecretStore>());
};

LatencySnapshot latency(std::vector<int64_t> sorted) {
    LatencySnapshot s;
    s.sortedNanoseconds = std::move(sorted);
    return s;
}

TEST(ConnectionPaneTest, MismatchWarning) {
    using P = LinkPreference;
    using A = LinkAttempt;
    struct Case {
        P preference;
        std::optional<A> attempt;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {P::automatic, A::wifi, std::nullopt},
        {P::automatic, A::bluetooth, std::nullopt},
        {P::wired, std::nullopt, std::nullopt},
        {P::wired, A::wired, std::nullopt},
        {P::wired, A::wifi, "Asked for Cable only - this link is Wi-Fi"},
        {P::bluetooth, A::wifiDirect, "Asked for Bluetooth (beta) - this link is Wi-Fi Direct"},
        {P::wifiDirect, A::wired, "Asked for Wi-Fi Direct only - this link is cable"},
        {P::wifi, A::bluetooth, "Asked for Wi-Fi only - this link is Bluetooth"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConnectionPane::mismatchText(c.preference, c.attempt), c.text)
            << int(c.preference) << " " << (c.attempt ? int(*c.attempt) : -1);
}

TEST(ConnectionPaneTest, LegsRouteAndDelay) {
    EXPECT_EQ(ConnectionPane::phoneLegText(std::nullopt), "reporting...");
    PathReportMessage report;
    report.medium = LinkMedium::wifi;
    EXPECT_EQ(ConnectionPane::phoneLegText(report), "Wi-Fi");
    report.interfaceName = "en0";
    EXPECT_EQ(ConnectionPane::phoneLegText(report), "Wi-Fi (en0)");
    LinkPath path;
    path.medium = LinkMedium::peerToPeerWiFi;
    EXPECT_EQ(ConnectionPane::macLegText(path), "Peer-to-peer Wi-Fi (AWDL)");
    path.medium = LinkMedium::loopback;
    path.interfaceName = "lo";
    EXPECT_EQ(ConnectionPane::macLegText(path), "Loopback (same machine) (lo)");

    EXPECT_EQ(ConnectionPane::routeSymbol({Leg::cable, Leg::cable}), "cable.connector");
    EXPECT_EQ(ConnectionPane::routeSymbol({Leg::wifi, Leg::ethernet}), "arrow.triangle.branch");
    EXPECT_EQ(ConnectionPane::routeSymbol({Leg::cellular, Leg::cellular}),
              "antenna.radiowaves.left.and.right");
    EXPECT_EQ(ConnectionPane::routeSymbol({Leg::unknown, Leg::unknown}), "questionmark.circle");

    const auto snapshot = latency({1'000'000, 4'310'000, 12'880'000});
    EXPECT_EQ(ConnectionPane::latencyText(snapshot, 1'600'000),
              "p50 4.3ms \u00B7 p95 12.9ms \u00B7 \u00B12ms");
    EXPECT_EQ(ConnectionPane::latencyText(snapshot, std::nullopt), "p50 4.3ms \u00B7 p95 12.9ms");
    EXPECT_EQ(ConnectionPane::latencyText(latency({}), 1'600'000), std::nullopt);
    EXPECT_EQ(ConnectionPane::latencyText(std::nullopt, std::nullopt), std::nullopt);

    for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
             {0.05, "50 ms"}, {0.12, "120 ms"}, {0.23, "230 ms"}, {0.25, "250 ms"}, {0.1239, "123 ms"}})
        EXPECT_EQ(ConnectionPane::horizonText(seconds), text) << seconds;

    EXPECT_EQ(ConnectionPane::pairedDevicesTitle(0), "Paired devices");
    EXPECT_EQ(ConnectionPane::pairedDevicesTitle(1), "Paired device");
    EXPECT_EQ(ConnectionPane::pairedDevicesTitle(2), "Paired devices");
}

ConnectionPaneModel* paneModel(test::SettingsFixture& f) {
    QQuickItem* pane = f.root()->property("pane").value<QQuickItem*>();
    return pane ? pane->findChild<ConnectionPaneModel*>() : nullptr;
}

TEST(ConnectionPaneViewTest, PathPickerReadsAndWritesThePreference) {
    VELTO_REQUIRE_DISPLAY();
    test::SettingsFixture f;
    f.open(VeltoSettingsView::Tab::connection);
    QQuickItem* picker = f.find("connection.pathPicker");
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->property("displayText").toString(), "Automatic (cable \u2192 Wi-Fi)");

    f.click(picker);
    // All five, in order; Wi-Fi Direct is shown as what it is here.
    const char* wifiDirect = "Wi-Fi Direct only (not available on Linux)";
    for (const auto* title :
         {"Automatic (cable \u2192 Wi-Fi)", "Cable only", wifiDirect, "Wi-Fi only", "Bluetooth (beta)"})
        EXPECT_TRUE(f.findText(QString::fromUtf8(title))) << title;
    f.screenshot("settings-connection-picker");
    // Not offered: a click on it chooses nothing.
    f.clickText(wifiDirect);
    EXPECT_EQ(f.hub().linkPreference(), LinkPreference::automatic);
    f.clickText("Wi-Fi only");
    EXPECT_EQ(f.hub().linkPreference(), LinkPreference::wifi);
    EXPECT_EQ(f.h.defaults->integer("com.velto.mac.linkPreference"), 3);
    EXPECT_EQ(picker->property("displayText").toString(), "Wi-Fi only");

    // And back: the hub's change shows in the picker.
    f.hub().setLinkPreference(LinkPreference::wired);
    f.settle();
    EXPECT_EQ(picker->property("displayText").toString(), "Cable only");
    // A stored Wi-Fi Direct still loads, and says it is not available here.
    f.hub().setLinkPreference(LinkPreference::wifiDirect);
    f.settle();
    EXPECT_EQ(picker->property("displayText").toString(), wifiDirect);
}

TEST(ConnectionPaneViewTest, DropoutCoverHorizonAndPace) {
    VELTO_REQUIRE_DISPLAY();
    test::SettingsFixture f;
    f.open(VeltoSettingsView::Tab::connection);
    ConnectionPaneModel* model = paneModel(f);
    ASSERT_TRUE(model);

    // The horizon row is there only while the cover is on.
    EXPECT_FALSE(f.shows("connection.dropoutHorizon"));
    f.click(f.find("connection.dropoutCover"));
    EXPECT_TRUE(f.hub().dropoutCoverEnabled());
    EXPECT_TRUE(f.find("connection.dropoutCover")->property("checked").toBool());
    QQuickItem* slider = f.find("connection.dropoutHorizon");
    ASSERT_TRUE(slider);
    EXPECT_TRUE(f.findText("250 ms")) << "the stored horizon, 0.25 s";

    // Each step reached while dragging is written at once, in seconds.
    const double travel = slider->width() - 16;
    auto at = [&](double milliseconds) {
        return slider->mapToScene({8 + (milliseconds - 50) / 200 * travel, slider->height() / 2}).toPoint();
    };
    QTest::mousePress(&f.view(), Qt::LeftButton, Qt::NoModifier, at(250));
    QTest::mouseMove(&f.view(), at(121));
    f.settle();
    EXPECT_DOUBLE_EQ(f.hub().dropoutCoverHorizonSeconds(), 0.12);
    EXPECT_TRUE(f.findText("120 ms"));
    QTest::mouseMove(&f.view(), at(40));
    QTest::mouseRelease(&f.view(), Qt::LeftButton, Qt::NoModifier, at(40));
    f.settle();
    EXPECT_DOUBLE_EQ(f.hub().dropoutCoverHorizonSeconds(), 0.05);
    EXPECT_TRUE(f.findText("50 ms"));
    // The keys step by ten.
    slider->forceActiveFocus();
    f.key(Qt::Key_Right);
    EXPECT_DOUBLE_EQ(f.hub().dropoutCoverHorizonSeconds(), 0.06);
    f.screenshot("settings-connection-dropout");

    // Off: the row goes; on again: the horizon kept its value.
    f.click(f.find("connection.dropoutCover"));
    EXPECT_FALSE(f.shows("connection.dropoutHorizon"));
    f.click(f.find("connection.dropoutCover"));
    EXPECT_TRUE(f.findText("60 ms"));

    f.click(f.find("connection.displayPace"));
    EXPECT_TRUE(f.hub().displayPaceHalved());
    EXPECT_TRUE(f.find("connection.displayPace")->property("checked").toBool());
}

TEST(ConnectionPaneViewTest, PairingWindow) {
    VELTO_REQUIRE_DISPLAY();
    test::SettingsFixture f;
    f.open(VeltoSettingsView::Tab::connection);
    EXPECT_EQ(f.text("devices.title"), "Paired devices");
    EXPECT_TRUE(f.shows("devices.empty"));
    EXPECT_TRUE(f.findText("None yet. Nothing can connect until you pair a device."));

    // Pair: the button goes, the pairing block shows the code; Cancel closes the window.
    f.click(f.find("devices.pair"));
    ASSERT_TRUE(f.hub().pairingCode());
    EXPECT_FALSE(f.shows("devices.pair"));
    EXPECT_TRUE(f.shows("devices.pairing.qr"));
    EXPECT_EQ(f.text("devices.pairing.code").toStdString(), *f.hub().pairingCode());
    f.screenshot("settings-connection-pairing");
    f.click(f.find("devices.pairing.cancel"));
    EXPECT_FALSE(f.hub().pairingCode());
    EXPECT_TRUE(f.shows("devices.pair"));
    EXPECT_FALSE(f.shows("devices.pairing.qr"));
}

TEST(ConnectionPaneViewTest, PairedPhonesAreListedAndForgotten) {
    VELTO_REQUIRE_DISPLAY();
    // Names shown as they stand.
    const PairedPeer ana = test::HubHarness::peer(1, "<b>Ana</b>'s phone");
    const PairedPeer ben = test::HubHarness::peer(2, "Ben's phone");
    test::SettingsFixture f({ana, ben});
    f.open(VeltoSettingsView::Tab::connection);
    ASSERT_EQ(f.hub().pairedDevices().size(), 2u);
    EXPECT_EQ(f.text("devices.title"), "Paired devices");
    EXPECT_FALSE(f.shows("devices.empty"));
    QQuickItem* name = f.findText("<b>Ana</b>'s phone");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->property("textFormat").toInt(), int(Qt::PlainText));
    ASSERT_EQ(f.findAll("devices.forget").size(), 2);

    // Rows in the hub's order; forgetting the second row's phone keeps the first's.
    const PairedPeer first = f.hub().pairedDevices()[0];
    const PairedPeer second = f.hub().pairedDevices()[1];
    EXPECT_LT(f.findText(QString::fromStdString(first.displayName))->mapToScene({0, 0}).y(),
              f.findText(QString::fromStdString(second.displayName))->mapToScene({0, 0}).y());
    f.click(f.findAll("devices.forget")[1]);
    f.settle();
    ASSERT_EQ(f.hub().pairedDevices().size(), 1u);
    EXPECT_EQ(f.hub().pairedDevices()[0].deviceID, first.deviceID);
    EXPECT_EQ(f.text("devices.title"), "Paired device");
    EXPECT_EQ(f.findAll("devices.forget").size(), 1);
}

// A keyring locked at start: the list says why it is empty and offers the keyring's own Unlock, which fills
// it.
TEST(ConnectionPaneViewTest, ALockedKeyringIsSaidWhereThePhonesWouldBeAndUnlocks) {
    VELTO_REQUIRE_DISPLAY();
    auto [keyring, store] = KeyringStore{};
    store->remember(test::HubHarness::peer(1, "Ana's phone"));
    keyring->setLocked(true);
    test::SettingsFixture f({}, std::nullopt, store);
    f.open(VeltoSettingsView::Tab::connection);
    EXPECT_FALSE(f.shows("devices.empty"));
    EXPECT_EQ(f.text("devices.keysProblem"),
              "The login keyring is locked - the paired phones in it cannot be read until it is unlocked.");
    ASSERT_TRUE(f.shows("devices.unlock"));
    f.screenshot("connection-keyring-locked");

    f.click(f.find("devices.unlock"));
    f.settle();
    EXPECT_EQ(keyring->opened(), 1);
    EXPECT_FALSE(f.shows("devices.keysProblem"));
    EXPECT_FALSE(f.shows("devices.unlock"));
    EXPECT_TRUE(f.findText("Ana's phone"));
}

// A lock while phones are listed says so below their rows: no Forget link moves while the pointer may be on
// its way to it.
TEST(ConnectionPaneViewTest, ALockMovesNoPhoneRow) {
    VELTO_REQUIRE_DISPLAY();
    auto [keyring, store] = KeyringStore{};
    store->remember(test::HubHarness::peer(1, "Ana's phone"));
    store->remember(test::HubHarness::peer(2, "Ben's phone"));
    test::SettingsFixture f({}, std::nullopt, store);
    f.open(VeltoSettingsView::Tab::connection);
    ASSERT_EQ(f.findAll("devices.forget").size(), 2);
    const auto places = [&] {
        std::vector<qreal> ys;
        for (QQuickItem* forget : f.findAll("devices.forget"))
            ys.push_back(forget->mapToScene({0, 0}).y());
        return ys;
    };
    const auto before = places();

    keyring->setLocked(true);
    f.hub().keys().reload();
    f.settle();
    ASSERT_TRUE(f.shows("devices.unlock"));
    f.screenshot("connection-keyring-locked-with-phones");
    EXPECT_EQ(places(), before);
}

// Two phones of one name (a phone paired twice): each row says when its phone was paired, so Forget takes
// the one meant; a name of its own needs nothing beside it.
TEST(ConnectionPaneViewTest, RowsOfOneNameAreToldApartByWhenEachWasPaired) {
    VELTO_REQUIRE_DISPLAY();
    auto [keyring, store] = KeyringStore{};
    const int64_t morning = 1'741'946'520, evening = 1'741'978'920;
    keyring->stampCreated(morning);
    store->remember(test::HubHarness::peer(1, "velto-phone"));
    keyring->stampCreated(evening);
    store->remember(test::HubHarness::peer(2, "velto-phone"));
    keyring->stampCreated(std::nullopt);
    store->remember(test::HubHarness::peer(3, "Ben's phone"));
    test::SettingsFixture f({}, std::nullopt, store);
    f.open(VeltoSettingsView::Tab::connection);
    ASSERT_EQ(f.hub().pairedDevices().size(), 3u);
    std::vector<std::string> details;
    for (auto* detail : f.findAll("devices.detail"))
        details.push_back(detail->property("text").toString().toStdString());
    std::sort(details.begin(), details.end());
    std::vector<std::string> expected{
        ConnectionPane::pairedRowDetail(morning, DeviceIDText::encode(IdempotencyKey{1, 1})),
        ConnectionPane::pairedRowDetail(evening, DeviceIDText::encode(IdempotencyKey{2, 2}))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(details, expected);
    EXPECT_NE(expected[0], expected[1]);
    EXPECT_TRUE(expected[0].starts_with("paired "));
    f.screenshot("connection-rows-of-one-name");
}

// A phone the keychain will not let go of (it is locked, and the user dismisses the unlock the forget brings
// up) stays listed, and the pane says why, and which phone it is where another has its name, as the rows
// tell them apart.
TEST(ConnectionPaneViewTest, APhoneThatCouldNotBeForgottenStaysWithWhy) {
    VELTO_REQUIRE_DISPLAY();
    const int64_t morning = 1'741'946'520;
    for (const bool twoOfOneName : {false, true}) {
        SCOPED_TRACE(twoOfOneName ? "two phones of one name" : "a name of its own");
        auto [keyring, store] = KeyringStore{};
        const std::string name = twoOfOneName ? "velto-phone" : "Ana's phone";
        keyring->stampCreated(morning);
        store->remember(test::HubHarness::peer(1, name));
        if (twoOfOneName) {
            keyring->stampCreated(morning + 3600);
            store->remember(test::HubHarness::peer(2, name));
        }
        test::SettingsFixture f({}, std::nullopt, store);
        f.open(VeltoSettingsView::Tab::connection);
        keyring->setLocked(true);
        keyring->answerOpen(SecretStore::Opening{SecretStore::Opening::Outcome::notUnlocked, {}});
        // The keyring's note and Unlock come in above the list, and the rows move down.
        f.settle();
        f.waitForLayout();
        const PairedPeer forgotten = f.hub().pairedDevices()[0];
        f.click(f.findAll("devices.forget")[0]);
        f.settle();
        EXPECT_EQ(f.findAll("devices.forget").size(), twoOfOneName ? 2 : 1);
        const std::string which =
            twoOfOneName ? " (" +
                               ConnectionPane::pairedRowDetail(f.hub().keys().pairedAt(forgotten.deviceID),
                                                               DeviceIDText::encode(forgotten.deviceID)) +
                               ")"
                         : "";
        EXPECT_EQ(f.text("devices.forgetProblem").toStdString(),
                  name + which +
                      " could not be forgotten: its keyring stayed locked (its dialog was dismissed).");
        f.screenshot(twoOfOneName ? "connection-forget-refused-two-of-one-name"
                                  : "connection-forget-refused");

        // Unlocked, the lock no longer keeps it: the phone is still listed, to be forgotten again.
        keyring->answerOpen(std::nullopt);
        f.click(f.find("devices.unlock"));
        f.settle();
        EXPECT_FALSE(f.shows("devices.forgetProblem")) << f.text("devices.forgetProblem").toStdString();
        EXPECT_EQ(f.findAll("devices.forget").size(), twoOfOneName ? 2 : 1);
        if (!twoOfOneName) f.screenshot("connection-forget-refused-then-unlocked");
    }
}

// While the keyring does not answer, Pair... waits for it without sending the user to a dialog that is not
// there; once opening it has failed the tab says the keyring cannot keep a pairing, until it answers again.
TEST(ConnectionPaneViewTest, WhileTheKeyringDoesNotAnswerPairSaysSoUntilItAnswersAgain) {
    VELTO_REQUIRE_DISPLAY();
    auto [keyring, store] = KeyringStore{};
    store->remember(test::HubHarness::peer(1, "Ana's phone"));
    test::SettingsFixture f({}, std::nullopt, store);
    f.open(VeltoSettingsView::Tab::connection);
    keyring->setAnswering(false);
    f.settle();
    // Pressed, and drawn before the keyring is asked.
    auto* pair = f.find("devices.pair");
    ASSERT_TRUE(pair);
    QTest::mouseClick(&f.view(), Qt::LeftButton, Qt::NoModifier,
                      pair->mapToScene(QPointF(pair->width() / 2, pair->height() / 2)).toPoint());
    f.waitForLayout();
    test::spin(1000);
    test::saveScreenshot(f.view().grabWindow(), "connection-pairing-keyring-not-answering");
    for (const char* said : {"devices.pairingNotice", "devices.unlockWaiting"}) {
        const auto waiting = f.text(said);
        EXPECT_FALSE(waiting.contains("dialog")) << said << ": " << waiting.toStdString();
        EXPECT_TRUE(waiting.contains("answer")) << said << ": " << waiting.toStdString();
    }

    f.settle();
    EXPECT_TRUE(f.text("devices.pairingNotice").startsWith("The keyring cannot keep a pairing"))
        << f.text("devices.pairingNotice").toStdString();
    f.screenshot("connection-pairing-keyring-cannot-keep-it");
    keyring->setAnswering(true);
    f.settle();
    EXPECT_FALSE(f.shows("devices.pairingNotice")) << f.text("devices.pairingNotice").toStdString();
    f.screenshot("connection-pairing-keyring-answers-again");
}

TEST(ConnectionPaneViewTest, SummaryOfTheLiveLink) {
    VELTO_REQUIRE_DISPLAY();
    const PairedPeer ana = test::HubHarness::peer(1, "Ana's phone");
    test::SettingsFixture f({ana});
    f.hub().setLinkPreference(LinkPreference::wired);
    f.open(VeltoSettingsView::Tab::connection);
    EXPECT_FALSE(f.shows("connection.title"));

    LinkPath path;
    path.medium = LinkMedium::wifi;
    path.interfaceName = "wlan0";
    path.remoteAddress = "192.168.1.20";
    path.isExpensive = true;
    PathReportMessage report;
    report.attempt = LinkAttempt::wifi;
    report.medium = LinkMedium::wifi;
    f.serve(ana, path, report);
    EXPECT_TRUE(f.shows("connection.title"));
    QQuickItem* route = f.find("connection.medium");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->childItems().at(1)->property("text").toString(), "Wi-Fi");
    EXPECT_TRUE(f.findText("Asked for Cable only - this link is Wi-Fi"));
    EXPECT_TRUE(f.shows("connection.pathMismatch"));
    EXPECT_EQ(f.text("connection.phoneLeg"), "Wi-Fi");
    EXPECT_EQ(f.text("connection.macLeg"), "Wi-Fi (wlan0)");
    // This computer's leg is named by its host name.
    EXPECT_TRUE(f.findText(QString::fromStdString(f.hub().displayName())));
    EXPECT_FALSE(f.findText("Mac"));
    EXPECT_TRUE(f.findText("192.168.1.20"));
    EXPECT_TRUE(f.findText("Metered"));
    // No samples yet: no delay rows.
    EXPECT_FALSE(f.shows("health.latency"));
    EXPECT_FALSE(f.findText("Frames"));

    f.hub().liveSession().noteStats(
        test::HubHarness::stallingStats(latency({1'000'000, 4'310'000, 12'880'000}), 1'600'000));
    f.settle();
    EXPECT_EQ(f.text("health.latency"), "p50 4.3ms \u00B7 p95 12.9ms \u00B7 \u00B12ms");
    EXPECT_TRUE(f.findText("3"));

    // Automatic allows every link: the warning goes.
    f.hub().setLinkPreference(LinkPreference::automatic);
    f.settle();
    EXPECT_FALSE(f.shows("connection.pathMismatch"));
    f.screenshot("settings-connection-connected");

    // The session ends: the card goes with the connected status.
    f.hub().send(ListenerEvent::sessionEnded, "the phone left");
    f.settle();
    EXPECT_FALSE(f.shows("connection.title"));
}

} // namespace
} // namespace velto
