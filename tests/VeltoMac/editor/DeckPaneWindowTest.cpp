#include "VeltoMac/DesktopSurfaces.h"
#include "platform/linux/apps/DesktopEntryBundles.h"
#include "platform/linux/apps/DesktopSystemTools.h"
#include "tests/VeltoMac/editor/DeckDesktopEntries.h"
#include "tests/VeltoMac/editor/DeckPaneView.h"
#include "tests/VeltoMac/editor/QtWarnings.h"
#include "tests/support/FakeDeckDesktop.h"
#include "tests/support/ScopedEnv.h"

#include <QQuickView>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace velto {
namespace {

using test::DeckDesktopEntries;
using Kind = DeckOperation::Kind;

DeckEntry installedKey(int slot, const std::string& id) {
    return {uint8_t(slot), DeckDesktopEntries::installed(id), id, std::nullopt};
}

// The settings window on the Deck & Library tab, over the editor of a test hub.
struct DeckTab {
    explicit DeckTab(test::EditorTestHub& t)
        : settingsHub(t.harness.hub, updater, login, QUrl()) {
        engine.addImageProvider("symbol", new SymbolImageProvider);
        EditorQml::install(engine, t.editor.get());
        window = std::make_unique<SettingsWindow>(engine, settingsHub);
        window->open(VeltoSettingsView::Tab::deck);
    }
    // The deck pane's state once the pane has faded in and the app scan has ended; null when they never did.
    DeckPaneState* ready() {
        if (!QTest::qWaitForWindowExposed(window->view())) return nullptr;
        const auto pane = [&] { return window->view()->rootObject()->property("pane").value<QQuickItem*>(); };
        if (!test::spinUntil([&] { return pane() && pane()->opacity() == 1; }, test::kFirstLoadMs)) return nullptr;
        auto* state = qobject_cast<DeckPaneState*>(pane()->property("paneState").value<QObject*>());
        return state && test::spinUntil([&] { return !state->scanning(); }, test::kFirstLoadMs) ? state : nullptr;
    }

    test::QuietUpdater updater;
    test::QuietLoginItem login;
    SettingsHub settingsHub;
    QQmlEngine engine;
    std::unique_ptr<SettingsWindow> window;
};

// The whole settings window on the Deck & Library tab, over the apps of the temporary XDG tree, saved for a
// person to look at (VELTO_SCREENSHOT_DIR). Going from key to key brings up their editors without a binding
// loop.
TEST(DeckPaneWindowTest, TheDeckTabInTheSettingsWindow) {
    VELTO_REQUIRE_DISPLAY();
    test::QtWarnings warnings;
    test::EditorTestHub t;
    for (const auto& app : DesktopSurfaces::installedApps())
        if (app.bundleID.starts_with("org.velto.test.")) t.installedApps.push_back(app);
    t.make(std::make_shared<DesktopEntryBundles>());
    t.hub().setDeckLayout(DeckLayout(
        DeckSource::custom,
        {installedKey(0, "org.velto.test.Mail"), installedKey(1, "org.velto.test.Browser"),
         installedKey(2, "org.velto.test.Notes"), installedKey(3, "org.velto.test.Terminal"),
         DeckEntry::actionKey(4, DeckOperation{Kind::muteMicrophone, "", {}, ""}),
         installedKey(5, "org.velto.test.Music"),
         DeckEntry::actionKey(6, DeckOperation{Kind::playPause, "", {}, ""}),
         DeckEntry::actionKey(7, DeckOperation{Kind::openLink, "", {}, ""}),
         DeckEntry::actionKey(8, DeckOperation{Kind::screenshot, "", {}, ""}),
         DeckEntry::actionKey(9, DeckOperation{Kind::launchApps,
                                               "",
                                               {DeckDesktopEntries::installed("org.velto.test.Mail"),
                                                DeckDesktopEntries::installed("org.velto.test.Notes")},
                                               ""}),
         installedKey(10, "org.velto.test.Photos"),
         DeckEntry::actionKey(11, DeckOperation{Kind::runShortcut, "", {}, "Make GIF"})},
        2));

    DeckTab tab(t);
    DeckPaneState* state = tab.ready();
    ASSERT_TRUE(state);
    SettingsWindow& window = *tab.window;
    EXPECT_EQ(window.view()->rootObject()->property("contentWidth").toInt(), 760);

    // The terminal's exits as they came from a Mac: scripts that cannot run here, and chords.
    DeckKeyBindings terminal;
    terminal.tap = DeckExitAction::keystroke({48, DeckKeystroke::control, true, "Next tab"});
    terminal.longPress =
        DeckExitAction::keystroke({45, DeckKeystroke::command | DeckKeystroke::shift, true, ""});
    terminal.up =
        DeckExitAction::runScript({"tell application \"Terminal\" to do script \"\"", "New window", false});
    terminal.right = DeckExitAction::toggle();
    DeckGestureBindings gestures;
    gestures.perApp["org.velto.test.Terminal"] = terminal;
    t.hub().setDeckGestures(gestures);

    state->setSelectedSlot(2);
    const auto shot = [&](const QString& name) {
        t.run();
        test::spin(1200);
        test::saveScreenshot(window.view()->grabWindow(), name);
    };
    shot("deckpane-window-apps");
    state->setLibraryTab(DeckPaneState::actions);
    shot("deckpane-window-actions");
    state->setLibraryTab(DeckPaneState::sliders);
    shot("deckpane-window-sliders");
    state->setLibraryTab(DeckPaneState::dock);
    shot("deckpane-window-dock");
    // An action key that still needs its link, selected: the side panel edits it.
    state->setSelectedSlot(7);
    state->setLibraryTab(DeckPaneState::apps);
    shot("deckpane-window-action-key");
    // The pointer over that key: its remove button over the dark icon, beside the incomplete badge.
    QQuickItem* key = nullptr;
    for (QQuickItem* item : test::itemsOfClass(window.view()->rootObject(), "QQuickItem"))
        if (item->objectName() == "deck.cell.7") key = item;
    ASSERT_TRUE(key);
    QTest::mouseMove(window.view(), key->mapToScene(QPointF(key->width() / 2, key->height() / 2)).toPoint());
    shot("deckpane-window-key-hovered");
    // An "Open apps" key is called by its apps' names, not by their desktop files'.
    state->setSelectedSlot(9);
    shot("deckpane-window-open-apps-key");
    QQuickItem* header = nullptr;
    for (QQuickItem* item : test::itemsOfClass(window.view()->rootObject(), "QQuickItem"))
        if (item->objectName() == "deck.operation.header") header = item;
    ASSERT_TRUE(header);
    EXPECT_EQ(header->property("displayTitle").toString(), "Mail + Notes");
    state->setSelectedSlot(3);
    shot("deckpane-window-gestures-of-an-app");
    // A shortcut key kept from the Mac: badged, its help and its editor say why it cannot run here.
    state->setSelectedSlot(11);
    QQuickItem* cell = nullptr;
    for (QQuickItem* each : test::itemsOfClass(window.view()->contentItem(), "QQuickItem"))
        if (each->objectName() == "deck.cell.11") cell = each;
    ASSERT_TRUE(cell);
    QTest::mouseMove(window.view(), cell->mapToScene({cell->width() / 2, cell->height() / 2}).toPoint());
    shot("deckpane-window-unavailable-key");
    window.close();
    EXPECT_TRUE(warnings.containing("Binding loop").isEmpty()) << warnings.all().toStdString();
}

// Keys that could run on Linux but not on this computer as it is set up: an app that runs in a terminal where
// none is installed, and the recording key with nothing to record with. Each is badged in the grid with why,
// the app in the library too, the recording key is not offered, and its editor says why.
TEST(DeckPaneUnavailableHereTest, KeysThisComputerCannotRunAreBadgedWithWhy) {
    VELTO_REQUIRE_DISPLAY();
    // A PATH with the test entries' program and no terminal.
    test::ScopedTemporaryDirectory noTerminal;
    std::filesystem::create_symlink("/bin/true", noTerminal.path() / "true");
    const test::ScopedEnv path("PATH", noTerminal.path().string());
    const std::string console = DeckDesktopEntries::installed("org.velto.test.Console");
    std::ofstream(console) << "[Desktop Entry]\nType=Application\nName=Console\nTerminal=true\nExec=true\n"
                              "Icon=org.velto.test.Terminal\n";
    auto opener = std::make_shared<test::QuietAppOpener>();
    DesktopSystemTools tools(
        {opener, nullptr, {}, {}, [](const std::string&) { return std::string(); }, nullptr});
    test::EditorTestHub t;
    t.missingTool = [&](Kind kind) { return tools.missing(kind); };
    for (const auto& app : DesktopSurfaces::installedApps())
        if (app.bundleID.starts_with("org.velto.test.")) t.installedApps.push_back(app);
    t.make(std::make_shared<DesktopEntryBundles>());
    t.hub().setDeckLayout(
        DeckLayout(DeckSource::custom,
                   {installedKey(0, "org.velto.test.Console"),
                    DeckEntry::actionKey(1, DeckOperation{Kind::screenRecording, "", {}, ""}),
                    installedKey(2, "org.velto.test.Mail")},
                   1));

    DeckTab tab(t);
    DeckPaneState* state = tab.ready();
    ASSERT_TRUE(state);
    SettingsWindow& window = *tab.window;
    const auto named = [&](const QString& name) -> QQuickItem* {
        for (QQuickItem* item : test::itemsOfClass(window.view()->contentItem(), "QQuickItem"))
            if (item->objectName() == name) return item;
        return nullptr;
    };
    const auto shot = [&](const QString& name) {
        t.run();
        test::spin(1200);
        test::saveScreenshot(window.view()->grabWindow(), name);
    };

    shot("deckpane-window-cannot-run-here");
    struct Key {
        int slot;
        bool incomplete;
        QString help;
    };
    const Key keys[] = {
        {0, true,
         "Console\nCannot run on this computer: it runs in a terminal, and no terminal is installed."},
        {1, true, "Record screen\nCannot run on this computer: no screen recorder is installed."},
        {2, false, "Mail"},
    };
    for (const auto& key : keys) {
        const QVariantMap shown = state->keys().at(key.slot).toMap();
        EXPECT_EQ(shown["incomplete"].toBool(), key.incomplete) << key.slot;
        EXPECT_EQ(shown["help"].toString(), key.help) << key.slot;
    }
    QQuickItem* badge = named("deck.library.unavailable.org.velto.test.Console");
    ASSERT_TRUE(badge);
    EXPECT_TRUE(badge->isVisible());
    EXPECT_FALSE(named("deck.library.unavailable.org.velto.test.Mail")->isVisible());
    QTest::mouseMove(window.view(), badge->mapToScene({badge->width() / 2, badge->height() / 2}).toPoint());
    shot("deckpane-library-cannot-open");
    QQuickItem* cell = named("deck.cell.0");
    ASSERT_TRUE(cell);
    QTest::mouseMove(window.view(), cell->mapToScene({cell->width() / 2, cell->height() / 2}).toPoint());
    shot("deckpane-window-cannot-run-here-hovered");

    const auto offered = state->actionKinds(DeckOperation::Group::liveAndStreaming);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), Kind::screenRecording), 0);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), Kind::muteMicrophone), 1);
    state->setSelectedSlot(1);
    QTest::mouseMove(window.view(), QPoint(700, 680));
    shot("deckpane-window-recording-key-cannot-run");
    bool warned = false;
    for (QQuickItem* item : test::itemsOfClass(window.view()->contentItem(), "QQuickText"))
        warned |= item->isVisible() && item->property("text").toString() ==
                                           "Cannot run on this computer: no screen recorder is installed.";
    EXPECT_TRUE(warned) << "the key's editor says why";
    window.close();
    std::filesystem::remove(console);
}

} // namespace
} // namespace velto
