#include "VeltoMac/DesktopSurfaces.h"
#include "platform/linux/apps/DesktopEntryBundles.h"
#include "tests/VeltoMac/editor/DeckDesktopEntries.h"
#include "tests/VeltoMac/editor/DeckPaneView.h"

#include <QQuickView>
#include <gtest/gtest.h>

namespace velto {
namespace {

using test::DeckDesktopEntries;
using Kind = DeckOperation::Kind;

DeckEntry installedKey(int slot, const std::string& id) {
    return {uint8_t(slot), DeckDesktopEntries::installed(id), id, std::nullopt};
}

// The whole settings window on the Deck & Library tab, over the apps of the temporary XDG tree, saved for a
// person to look at (VELTO_SCREENSHOT_DIR).
TEST(DeckPaneWindowTest, TheDeckTabInTheSettingsWindow) {
    VELTO_REQUIRE_DISPLAY();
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

    test::QuietUpdater updater;
    test::QuietLoginItem login;
    SettingsHub settingsHub(t.harness.hub, updater, login, QUrl());
    QQmlEngine engine;
    engine.addImageProvider("symbol", new SymbolImageProvider);
    EditorQml::install(engine, t.editor.get());
    SettingsWindow window(engine, settingsHub);
    window.open(VeltoSettingsView::Tab::deck);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.view()));
    const auto pane = [&] { return window.view()->rootObject()->property("pane").value<QQuickItem*>(); };
    ASSERT_TRUE(test::spinUntil([&] { return pane() && pane()->opacity() == 1; }, test::kFirstLoadMs));
    auto* state = qobject_cast<DeckPaneState*>(pane()->property("paneState").value<QObject*>());
    ASSERT_TRUE(state);
    ASSERT_TRUE(test::spinUntil([&] { return !state->scanning(); }, test::kFirstLoadMs));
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
}

} // namespace
} // namespace velto
