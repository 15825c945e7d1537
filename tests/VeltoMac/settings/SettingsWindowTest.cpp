#include "VeltoMac/settings/ConnectionPane.h"
#include "VeltoMac/settings/SettingsTabs.h"
#include "VeltoMacKit/icons/IconTheme.h"
#include "VeltoMacKit/icons/SymbolIcons.h"
#include "tests/VeltoMac/settings/SettingsFixture.h"

#include <QFontMetricsF>
#include <QPointer>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Tab = VeltoSettingsView::Tab;

// The text item under a tab button.
QQuickItem* titleOf(QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
        if (child->inherits("QQuickText")) return child;
        if (QQuickItem* found = titleOf(child)) return found;
    }
    return nullptr;
}

TEST(SettingsTabsTest, OpenSettingsNamesATab) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<Tab> tab;
    };
    const Case cases[] = {
        {{"velto-mac"}, std::nullopt},
        {{"velto-mac", "--open-settings"}, std::nullopt},
        {{"velto-mac", "--open-settings", "sounds"}, std::nullopt},
        // In any case, as the window's titles spell them.
        {{"velto-mac", "--open-settings", "Deck"}, Tab::deck},
        {{"velto-mac", "--open-settings", "Connection"}, Tab::connection},
        {{"velto-mac", "--open-settings", "GESTURES"}, Tab::gestures},
        {{"velto-mac", "--open-settings", "Diagnostics"}, Tab::general},
        {{"velto-mac", "--open-settings", "Sounds"}, std::nullopt},
        {{"velto-mac", "--open-settings", "general"}, Tab::general},
        {{"velto-mac", "--open-settings", "diagnostics"}, Tab::general},
        {{"velto-mac", "--open-settings", "connection"}, Tab::connection},
        {{"velto-mac", "--open-settings", "deck"}, Tab::deck},
        {{"velto-mac", "--open-settings", "appearance"}, Tab::appearance},
        {{"velto-mac", "--open-settings", "gestures"}, Tab::gestures},
        {{"velto-mac", "--open-settings", "gestures", "--open-settings", "deck"}, Tab::gestures},
        {{"velto-mac", "--open-settings", "nothing", "--open-settings", "deck"}, std::nullopt},
        {{"velto-mac", "--uitest-reset", "--open-settings", "connection", "--no-glass"}, Tab::connection},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments)
            line += a + " ";
        EXPECT_EQ(VeltoSettingsView::launchTab(c.arguments), c.tab) << line;
    }
    // The tab's own name comes back as the same tab.
    for (const auto& item : VeltoSettingsView::items())
        EXPECT_EQ(VeltoSettingsView::tab(item.rawValue), item.tab) << item.rawValue;
}

TEST(SettingsTabsTest, EverySymbolHasAnIconInTheTheme) {
    std::vector<std::string_view> symbols{"exclamationmark.triangle", "iphone", "chevron.down",
                                          "chevron.right", "checkmark"};
    for (const auto& item : VeltoSettingsView::items())
        symbols.push_back(item.symbol);
    for (const auto leg : kAllLinkRouteLegs) {
        symbols.push_back(ConnectionPane::routeSymbol({leg, leg}));
        symbols.push_back(ConnectionPane::routeSymbol({leg, LinkRoute::Leg::unknown}));
    }
    const IconTheme theme;
    for (const auto symbol : symbols) {
        const auto icon = SymbolIcons::iconName(symbol);
        ASSERT_TRUE(icon) << symbol;
        EXPECT_TRUE(theme.find(*icon, 32)) << symbol << " -> " << *icon;
    }
}

TEST(SettingsWindowTest, TabBarAndCardFollowTheSelectedTab) {
    VELTO_REQUIRE_DISPLAY();
    test::SettingsFixture f;
    f.open(Tab::appearance);
    ASSERT_TRUE(f.root()) << "the window's QML did not load";
    EXPECT_EQ(f.view().title(), "Velto Settings");
    EXPECT_EQ(f.view().minimumSize(), QSize(1040, 700));
    EXPECT_EQ(f.root()->property("tab").toString(), "appearance");

    // Five tabs of one size, 76 by 50 or wider where a title needs it, six apart, centred, whatever the
    // window's width; every title is drawn whole at its own size.
    const QStringList identifiers{"settings.tab.general", "settings.tab.connection",
                                  "settings.tab.deck & library", "settings.tab.appearance",
                                  "settings.tab.gestures"};
    QQuickItem* bar = f.root()->property("tabBar").value<QQuickItem*>();
    ASSERT_TRUE(bar);
    for (const QSize size : {QSize(1040, 700), QSize(1400, 820)}) {
        f.view().resize(size);
        f.settle(300);
        ASSERT_TRUE(f.find(identifiers[0]));
        const double cell = f.find(identifiers[0])->width();
        EXPECT_GE(cell, 76);
        EXPECT_EQ(bar->width(), 5 * cell + 4 * 6);
        EXPECT_NEAR(bar->mapToScene({bar->width() / 2, 0}).x(), size.width() / 2.0, 1);
        double x = -1;
        for (const auto& identifier : identifiers) {
            QQuickItem* item = f.find(identifier);
            ASSERT_TRUE(item) << identifier.toStdString();
            EXPECT_EQ(item->size(), QSizeF(cell, 50));
            const double left = item->mapToScene({0, 0}).x();
            if (x >= 0) {
                EXPECT_EQ(left - x, cell + 6) << identifier.toStdString();
            }
            x = left;
            QQuickItem* text = titleOf(item);
            ASSERT_TRUE(text) << identifier.toStdString();
            const QString title = text->property("text").toString();
            EXPECT_LE(QFontMetricsF(text->property("font").value<QFont>()).horizontalAdvance(title),
                      text->width())
                << title.toStdString();
        }
    }
    f.view().resize(1040, 700);

    // Each tab's card is as wide as its pane.
    struct Case {
        const char* identifier;
        const char* tab;
        double width;
    };
    const Case cases[] = {
        {"settings.tab.general", "general", 400},     {"settings.tab.connection", "connection", 400},
        {"settings.tab.deck & library", "deck", 760}, {"settings.tab.appearance", "appearance", 860},
        {"settings.tab.gestures", "gestures", 400},
    };
    QQuickItem* card = f.root()->property("card").value<QQuickItem*>();
    ASSERT_TRUE(card);
    for (const auto& c : cases) {
        f.click(f.find(c.identifier));
        // Until the switch's animation has run.
        test::spinUntil([&] { return card->width() == c.width; }, 3000);
        EXPECT_EQ(f.root()->property("tab").toString(), c.tab);
        EXPECT_EQ(card->width(), c.width) << c.tab;
        QQuickItem* pane = f.root()->property("pane").value<QQuickItem*>();
        ASSERT_TRUE(pane) << c.tab;
        EXPECT_EQ(pane->width(), c.width) << c.tab;
        EXPECT_NEAR(card->mapToScene({c.width / 2, 0}).x(), 520, 1) << c.tab;
        // Only the selected tab says it is selected.
        for (const auto& other : cases)
            EXPECT_EQ(f.find(other.identifier)->property("selected").toBool(), other.tab == c.tab) << c.tab;
    }
}

TEST(SettingsWindowTest, SwitchingTabsDiscardsThePane) {
    VELTO_REQUIRE_DISPLAY();
    test::SettingsFixture f;
    f.open(Tab::general);
    QPointer<QQuickItem> general = f.root()->property("pane").value<QQuickItem*>();
    ASSERT_TRUE(general);

    // The activity group opens with a click on its header and shows the diagnostics pane.
    EXPECT_FALSE(f.shows("status.holding"));
    f.click(f.find("general.activity"), {20, 10});
    EXPECT_TRUE(f.shows("status.holding"));

    f.click(f.find("settings.tab.connection"));
    f.settle(100);
    EXPECT_TRUE(general.isNull()) << "the General pane outlived its tab";
    EXPECT_TRUE(f.shows("connection.pathPicker"));
    EXPECT_FALSE(f.shows("general.activity"));

    // Back at General: a fresh pane, its group closed again.
    f.click(f.find("settings.tab.general"));
    EXPECT_TRUE(f.shows("general.activity"));
    EXPECT_FALSE(f.shows("status.holding"));

    // Pressing the selected tab again changes nothing.
    QPointer<QQuickItem> fresh = f.root()->property("pane").value<QQuickItem*>();
    f.click(f.find("settings.tab.general"));
    EXPECT_EQ(fresh.data(), f.root()->property("pane").value<QQuickItem*>());
}

TEST(SettingsWindowTest, ClosingDiscardsTheWindowWithItsPanes) {
    VELTO_REQUIRE_DISPLAY();
    test::SettingsFixture f;
    f.open(Tab::general);
    f.click(f.find("general.activity"), {20, 10});
    QPointer<QQuickItem> pane = f.root()->property("pane").value<QQuickItem*>();
    QPointer<QObject> diagnostics = f.view().contentItem()->findChild<QObject*>("diagnostics.model");
    ASSERT_TRUE(pane);
    ASSERT_TRUE(diagnostics);

    // As the title bar's close button does: the panes go, and every timer with them.
    f.view().close();
    EXPECT_TRUE(test::spinUntil([&] { return pane.isNull() && diagnostics.isNull(); }));
    EXPECT_EQ(f.window->view(), nullptr);

    // Opening again builds the window afresh at the tab asked for.
    f.open(Tab::connection);
    EXPECT_EQ(f.root()->property("tab").toString(), "connection");
    EXPECT_TRUE(f.shows("connection.pathPicker"));
}

TEST(SettingsWindowTest, WindowFollowsThePaneHeightAndTheTabBarStays) {
    VELTO_REQUIRE_DISPLAY();
    test::SettingsFixture f;
    // Opened straight at a tall tab, the window is as tall as the pane wants, as far as the screen allows.
    f.open(Tab::appearance);
    const int limit = f.view().screen()->availableGeometry().height() - 48;
    const auto wanted = [&] { return int(std::ceil(f.root()->property("wantedHeight").toReal())); };
    ASSERT_GT(wanted(), 700);
    EXPECT_EQ(f.view().height(), std::min(wanted(), limit));
    QQuickItem* card = f.root()->property("card").value<QQuickItem*>();
    ASSERT_TRUE(card);
    if (wanted() <= limit) EXPECT_LE(card->mapToScene({0, card->height()}).y(), f.view().height());
    QQuickItem* bar = f.root()->property("tabBar").value<QQuickItem*>();
    const qreal barTop = bar->mapToScene({0, 0}).y();

    // A shorter pane gives the height back; the tab bar does not move.
    for (const auto* tab : {"general", "gestures", "connection"}) {
        f.click(f.find(QString("settings.tab.") + tab));
        f.waitForLayout();
        EXPECT_EQ(f.view().height(), std::clamp(wanted(), 700, limit)) << tab;
        EXPECT_EQ(bar->mapToScene({0, 0}).y(), barTop) << tab;
    }

    // A height the user chose stays while the pane needs no more.
    f.click(f.find("settings.tab.general"));
    f.waitForLayout();
    f.view().resize(1040, 760);
    f.settle(100);
    f.click(f.find("settings.tab.connection"));
    f.waitForLayout();
    EXPECT_EQ(f.view().height(), std::max(760, std::min(wanted(), limit)));
}

// Opening starts a stopped hub once the event loop turns, unless the window was closed by then: the
// application closes it on quitting, after which nothing may start the hub again.
TEST(SettingsWindowTest, OpeningStartsAStoppedHubUnlessClosedFirst) {
    VELTO_REQUIRE_DISPLAY();
    for (const bool closedFirst : {false, true}) {
        test::SettingsFixture f;
        f.hub().stop();
        f.h.run();
        ASSERT_TRUE(f.hub().status().is<VeltoServer::Status::Idle>());
        f.window->open(Tab::general);
        if (closedFirst) f.window->close();
        f.settle();
        EXPECT_EQ(f.hub().status().is<VeltoServer::Status::Idle>(), closedFirst) << closedFirst;
    }
}

TEST(SettingsWindowTest, TabItemsAreNotReachedWithTheTabKey) {
    VELTO_REQUIRE_DISPLAY();
    test::SettingsFixture f;
    f.open(Tab::general);
    f.view().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.view()));
    for (int i = 0; i < 8; ++i) {
        f.key(Qt::Key_Tab);
        const QQuickItem* focused = f.view().activeFocusItem();
        ASSERT_TRUE(focused);
        EXPECT_FALSE(focused->objectName().startsWith("settings.tab")) << focused->objectName().toStdString();
    }
}

TEST(SettingsWindowTest, EveryPaneDrawn) {
    VELTO_REQUIRE_DISPLAY();
    test::SettingsFixture f;
    f.open(Tab::general);
    f.screenshot("settings-general");
    f.click(f.find("general.activity"), {20, 10});
    f.screenshot("settings-general-activity");
    for (const auto* tab : {"connection", "deck & library", "appearance", "gestures"}) {
        f.click(f.find(QString("settings.tab.") + tab));
        f.screenshot(QString("settings-") + QString(tab).replace(" & ", "-"));
    }
    // A pane taller than the screen scrolls with the wheel, down to its last control.
    QQuickItem* reset = f.findText("Reset to shipped values");
    ASSERT_TRUE(reset);
    const auto bottom = [&] { return reset->mapToScene({0, reset->height()}).y(); };
    EXPECT_GT(bottom(), f.view().height());
    for (int i = 0; i < 20 && bottom() > f.view().height(); ++i)
        f.wheel(-120);
    EXPECT_LE(bottom(), f.view().height());
    f.screenshot("settings-gestures-end");
}

TEST(SettingsWindowTest, GesturesAndAppearancePanesWriteFromTheirTabs) {
    VELTO_REQUIRE_DISPLAY();
    test::SettingsFixture f;
    f.open(Tab::gestures);
    ASSERT_TRUE(f.shows("connection.gestureTuning"));
    QQuickItem* strip = f.find("gestures.stripTile");
    ASSERT_TRUE(strip);
    f.click(strip);
    EXPECT_FALSE(f.hub().stripTileEnabled());
    EXPECT_FALSE(strip->property("checked").toBool());

    f.click(f.find("settings.tab.appearance"));
    // The card grows to the new pane's size: its controls move until it has.
    f.waitForLayout();
    QQuickItem* midnight = f.find("appearance.look.midnight");
    ASSERT_TRUE(midnight);
    f.click(midnight);
    EXPECT_EQ(f.hub().trackpadLook(), TrackpadTheme::midnight);
    EXPECT_TRUE(midnight->property("selected").toBool());

    // Back at Gestures the switch still shows what was written.
    f.click(f.find("settings.tab.gestures"));
    EXPECT_FALSE(f.find("gestures.stripTile")->property("checked").toBool());
}

} // namespace
} // namespace velto
