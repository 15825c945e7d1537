#include "VeltoMac/app/AppDelegate.h"

#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/SymbolImageProvider.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/support/HubHarness.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <gtest/gtest.h>

namespace velto {
namespace {

// A hub listening with Cable only selected, no cable and one paired phone: the offer applies.
struct CableOnlyHub {
    CableOnlyHub() {
        harness.store->remember(test::HubHarness::peer(1, "phone"));
        harness.defaults->set(PhoneSettings::linkPreferenceSetting().key, int64_t(LinkPreference::wired));
        harness.started();
        bridge = std::make_unique<HubBridge>(harness.hub);
        engine.addImageProvider("symbol", new SymbolImageProvider);
        engine.rootContext()->setContextProperty("hub", bridge.get());
        delegate.server = bridge.get();
    }
    // The key reaches the alert as the user's would: once it is on screen and has the focus.
    void press(int key) {
        QQuickView* alert = delegate.alertWindow();
        test::spinUntil([&] { return alert->isExposed() && alert->isActive(); });
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QGuiApplication::sendEvent(delegate.alertWindow(), &down);
        harness.run();
    }
    test::HubHarness harness;
    std::unique_ptr<HubBridge> bridge;
    QQmlEngine engine;
    AppDelegate delegate{engine, nullptr};
};

TEST(AppDelegateTest, CableOnlyAlertIsShownOnceAndReturnUsesAutomatic) {
    VELTO_REQUIRE_DISPLAY();
    CableOnlyHub hub;
    ASSERT_TRUE(hub.bridge->shouldOfferCableFallback()) << hub.bridge->statusText().toStdString();
    EXPECT_EQ(hub.delegate.activationPolicy(), AppDelegate::ActivationPolicy::accessory);

    hub.delegate.presentCableFallbackAlert();
    QQuickView* alert = hub.delegate.alertWindow();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(hub.delegate.cableFallbackAlertIsOpen);
    EXPECT_EQ(hub.delegate.activationPolicy(), AppDelegate::ActivationPolicy::regular);
    // A second offer while it is open is dropped.
    hub.delegate.presentCableFallbackAlert();
    EXPECT_EQ(hub.delegate.alertWindow(), alert);
    EXPECT_TRUE(test::spinUntil([&] { return alert->isExposed(); }));
    test::saveScreenshot(alert->grabWindow(), "cable-alert");

    hub.press(Qt::Key_Return);
    EXPECT_FALSE(hub.delegate.cableFallbackAlertIsOpen);
    EXPECT_FALSE(hub.delegate.alertWindow());
    EXPECT_EQ(hub.harness.hub->linkPreference(), LinkPreference::automatic);
    EXPECT_EQ(hub.delegate.activationPolicy(), AppDelegate::ActivationPolicy::accessory);
    EXPECT_FALSE(hub.bridge->shouldOfferCableFallback());
}

TEST(AppDelegateTest, EscapeKeepsCableOnly) {
    VELTO_REQUIRE_DISPLAY();
    CableOnlyHub hub;
    hub.delegate.presentCableFallbackAlert();
    ASSERT_TRUE(hub.delegate.alertWindow());
    hub.press(Qt::Key_Escape);
    EXPECT_FALSE(hub.delegate.alertWindow());
    EXPECT_EQ(hub.harness.hub->linkPreference(), LinkPreference::wired);
    EXPECT_TRUE(hub.harness.hub->cableFallbackDismissed());
    // Silenced: no new alert for this unplugged period.
    hub.delegate.presentCableFallbackAlert();
    EXPECT_FALSE(hub.delegate.alertWindow());
}

TEST(AppDelegateTest, WithoutAHubNothingHappens) {
    QQmlEngine engine;
    AppDelegate delegate(engine, nullptr);
    delegate.presentCableFallbackAlert();
    EXPECT_FALSE(delegate.alertWindow());
    delegate.applicationWillTerminate(); // quitting with no hub handed over does nothing
}

} // namespace
} // namespace velto
