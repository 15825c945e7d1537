/*
 * Checks how deck actions made for macOS are carried over to Linux. whyUnavailable gives the
 * reason an action cannot run, or nothing when it can, and offeredBindings uses the same judgement
 * to thin out the catalogue. Other tests cover the replacements: player scripts become media keys,
 * bundled programs become commands on PATH, and menu items become chords or command line switches.
 * Several of these match on the catalogue's exact texts, so the tests read the real catalogue
 * rather than copies.
 */
#include "VeltoMacKit/deck/DeckDesktopWays.h"

#include "VeltoMacKit/deck/DeckActionPreset.h"
#include "VeltoMacKit/deck/DeckAppCatalog.h"

#include <gtest/gtest.h>
#include <set>

namespace velto {
namespace {

using A = DeckExitAction;
using Ways = DeckDesktopWays;

// Arguments and label are the same for each row, since the verdict under test depends on the
// executable's path.
A command(const char* executable) {
    return A::command({executable, {"-n"}, "", true});
}

TEST(DeckDesktopWaysTest, WhatCannotRunHere) {
    struct Case {
        const char* name;
        A exit;
        std::optional<std::string> why;
    };
    // Reasons are written as clauses without a capital or full stop, because unavailableHelp and
    // unavailableLine place them after a colon.
    const std::string noAppleScript = "it is an AppleScript script, and Linux has no AppleScript";
    // No value means the action can run. The rows come in near pairs: Spotify's "playpause" is
    // recognised but "pause" is not, and of two programs inside an app bundle, codium has a
    // counterpart on PATH while utmctl has none.
    const Case cases[] = {
        {"script", A::runScript({"tell application \"Mail\" to check for new mail", "Fetch", true}),
         noAppleScript},
        {"a player's script", A::runScript({"tell application \"Spotify\" to playpause", "Play", true}),
         std::nullopt},
        {"a player's script told otherwise",
         A::runScript({"tell application \"Spotify\" to pause", "", false}), noAppleScript},
        {"shortcut", A::runShortcut({"Make GIF", ""}),
         "it runs a shortcut of the Shortcuts app, which Linux does not have"},
        {"program of a Mac app", command("/Applications/UTM.app/Contents/MacOS/utmctl"),
         "it runs /Applications/UTM.app/Contents/MacOS/utmctl, a program inside a macOS app"},
        {"program on PATH here", command("/Applications/VSCodium.app/Contents/Resources/app/bin/codium"),
         std::nullopt},
        {"program elsewhere", command("/usr/bin/xed"), std::nullopt},
        {"menu item", A::menuItem({.menu = "File", .item = "New Window"}), std::nullopt},
        {"keystroke", A::keystroke({45, DeckKeystroke::command, true, ""}), std::nullopt},
        {"media key", A::mediaKey(DeckMediaKey::next), std::nullopt},
        {"none", A::none(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ways::whyUnavailable(c.exit), c.why) << c.name;

    // Among the operation kinds, running a shortcut is the one with a reason against it.
    for (const auto kind : allDeckOperationKinds())
        EXPECT_EQ(Ways::whyUnavailable(kind).has_value(), kind == DeckOperation::Kind::runShortcut)
            << rawValue(kind);
    EXPECT_EQ(Ways::unavailableHelp("it is so"), "Cannot run on Linux: it is so.");
    EXPECT_EQ(Ways::unavailableLine("", "it is so"), "deck: that action cannot run on Linux: it is so");
}

// The Linux ways are keyed on the catalogue's own texts: each of its exits they name must still match.
TEST(DeckDesktopWaysTest, EveryCatalogueExitWithALinuxWayIsFound) {
    // The lambda returns the bindings by value, so they do not depend on how long the looked-up
    // entry lives.
    const auto bindings = [](const char* id) { return DeckAppCatalog::app(UnicodeText(id))->bindings; };

    const auto spotify = bindings("com.spotify.client");
    EXPECT_EQ(Ways::playerCommand(spotify.up.payload<DeckScriptAction>()->source.view()),
              (Ways::PlayerCommand{"spotify", DeckMediaKey::playPause}));
    EXPECT_EQ(Ways::playerCommand(spotify.left.payload<DeckScriptAction>()->source.view()),
              (Ways::PlayerCommand{"spotify", DeckMediaKey::previous}));
    EXPECT_EQ(Ways::playerCommand(spotify.right.payload<DeckScriptAction>()->source.view()),
              (Ways::PlayerCommand{"spotify", DeckMediaKey::next}));

    for (const auto& [id, tool] :
         {std::pair{"com.microsoft.VSCode", "code"}, std::pair{"com.vscodium", "codium"}}) {
        const auto b = bindings(id);
        // Both drags start the editor's own tool from inside its bundle, so both must map to the
        // same short name.
        for (const auto* exit : {&b.up, &b.down})
            EXPECT_EQ(Ways::commandOnPath(exit->payload<DeckCommandAction>()->executable.view()), tool) << id;
    }

    const auto chrome = bindings("com.google.Chrome");
    const auto way = [&](const A& exit) {
        return Ways::menuWay("com.google.Chrome", *exit.payload<DeckMenuAction>());
    };
    using Way = Ways::MenuWay;
    // A menu way pairs the chord to press with a switch for starting the program. Reopening a tab,
    // checked last, has a chord but no switch.
    EXPECT_EQ(way(chrome.up), (Way{{45, DeckKeystroke::command, true, ""}, "--new-window"}));
    EXPECT_EQ(way(chrome.down),
              (Way{{45, DeckKeystroke::command | DeckKeystroke::shift, true, ""}, "--incognito"}));
    EXPECT_EQ(way(chrome.left), (Way{{17, DeckKeystroke::command | DeckKeystroke::shift, true, ""}, {}}));
    // Another app's menu bar is pressed as it is.
    const auto safari = bindings("com.apple.Safari");
    EXPECT_FALSE(Ways::menuWay("com.apple.Safari", *safari.up.payload<DeckMenuAction>()));
    // Chrome alone is not enough: the menu item has to be a known one too.
    EXPECT_FALSE(Ways::menuWay("com.google.Chrome", {.menu = "Edit", .item = "Copy"}));
}

TEST(DeckDesktopWaysTest, TheCatalogueOffersOnlyWhatRunsHere) {
    const auto offered = [](const char* id) {
        return Ways::offeredBindings(DeckAppCatalog::app(UnicodeText(id))->bindings);
    };
    // Three of the four drags are dropped, and the one that remains keeps the set from being
    // replaced by the generic one.
    const auto iterm = offered("com.googlecode.iterm2");
    EXPECT_TRUE(iterm.up.isNone() && iterm.down.isNone() && iterm.left.isNone());
    EXPECT_EQ(iterm.right, A::toggle());
    const auto utm = offered("com.utmapp.UTM");
    EXPECT_EQ(utm, DeckKeyBindings::generic()) << "nothing left runs here";
    // Spotify's scripts all have a media key counterpart, so nothing is removed.
    const auto spotify = DeckAppCatalog::app(UnicodeText("com.spotify.client"))->bindings;
    EXPECT_EQ(Ways::offeredBindings(spotify), spotify);
    // Holds for all entries and gestures, including those that end up with the generic set, so
    // that set must itself be runnable here.
    for (const auto& app : DeckAppCatalog::apps())
        for (const auto gesture : kAllDeckGestures)
            EXPECT_FALSE(Ways::whyUnavailable(Ways::offeredBindings(app.bindings).action(gesture)))
                << app.bundleID.str();
}

TEST(DeckDesktopWaysTest, TabChordsPostAsCtrlTab) {
    const auto preset = [](const char* name) {
        for (const auto& item : DeckActionPreset::appCommands())
            if (item.name.view() == name) return *item.action.payload<DeckKeystroke>();
        return DeckKeystroke{};
    };
    struct Case {
        DeckKeystroke stored;
        uint32_t postedModifiers;
        const char* text;
    };
    // Rows one and three share key code 48, but the recorded chord has an empty label and keeps
    // control, while the preset is moved to command. In the text, command is written as Ctrl and
    // control as Super.
    const Case cases[] = {
        {preset("Next tab"), DeckKeystroke::command, "Ctrl+Tab"},
        {preset("Previous tab"), DeckKeystroke::command | DeckKeystroke::shift, "Ctrl+Shift+Tab"},
        // A chord the user recorded is posted as recorded.
        {DeckKeystroke{48, DeckKeystroke::control, true, ""}, DeckKeystroke::control, "Super+Tab"},
        {preset("New tab"), DeckKeystroke::command, "Ctrl+T"},
    };
    for (const auto& c : cases) {
        const DeckKeystroke posted = Ways::postedChord(c.stored);
        // Only the modifiers may change on the way out; key code and label must come through as
        // stored.
        EXPECT_EQ(posted.modifiers, c.postedModifiers) << c.text;
        EXPECT_EQ(posted.keyCode, c.stored.keyCode) << c.text;
        EXPECT_EQ(posted.label, c.stored.label) << c.text;
        // The text is made from the stored chord yet must describe the one that is posted, so
        // "Next tab" reads Ctrl+Tab.
        EXPECT_EQ(Ways::chordText(c.stored), c.text);
    }
}

TEST(DeckDesktopWaysTest, FindsACommandOnlyInAbsoluteFoldersOfThePath) {
    // The relative entries "bin/code" and "code" are bait: a search that accepted a relative or
    // empty folder would find them.
    const std::set<std::string> executables{"/usr/bin/code", "/opt/code/bin/code", "bin/code", "code"};
    const auto isExecutable = [&](const std::string& path) { return executables.count(path) > 0; };
    struct Case {
        const char* path;
        std::optional<std::string> found;
    };
    // Folders are tried from left to right and the first hit wins. A trailing slash must not be
    // doubled, as "/opt/code/bin//code" is not in the set. In "bin::.:/usr/bin" the first three
    // parts are passed over, and "bin:" has nothing left to search.
    const Case cases[] = {
        {"/usr/local/bin:/usr/bin", "/usr/bin/code"},
        {"/opt/code/bin/:/usr/bin", "/opt/code/bin/code"},
        {"bin::.:/usr/bin", "/usr/bin/code"},
        {"bin:", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ways::findOnPath("code", c.path, isExecutable), c.found) << c.path;
}

} // namespace
} // namespace velto
