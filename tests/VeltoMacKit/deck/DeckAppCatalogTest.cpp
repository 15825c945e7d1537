/*
 * Checks the built-in table of apps and the drag actions each one starts with. One test walks the
 * whole table for its order and invariants, a second compares selected actions field by field, and
 * a third covers look-ups and the generic bindings used for an unknown app. The last passes
 * catalogue actions on to DeckActionPlan::build, to see that clipboard actions yield no steps
 * while the clipboard is empty and that a pin's text is escaped before it enters a script.
 */
#include "VeltoMacKit/deck/DeckAppCatalog.h"

#include "VeltoMacKit/deck/DeckActionPlan.h"
#include "VeltoMacKit/deck/DeckPin.h"

#include <gtest/gtest.h>
#include <set>

namespace velto {
namespace {

using A = DeckExitAction;

// Finds an entry by its exact bundle identifier and returns a reference into the shared table,
// which stays valid because apps() hands out the same object on each call. A mistyped identifier
// throws, so the test fails with the identifier in the message instead of reading an entry that
// does not exist.
const DeckAppCatalog::App& entry(const char* bundleID) {
    for (const auto& app : DeckAppCatalog::apps())
        if (app.bundleID == UnicodeText(bundleID)) return app;
    throw std::runtime_error(std::string("no entry ") + bundleID);
}

// Tells whether an action's text refers to the clipboard. payload gives a null pointer when the
// action is of another kind, so the two kinds are tried in turn; a menu item, keystroke or command
// counts as not reading it.
bool readsClipboard(const A& a) {
    if (const auto* u = a.payload<DeckURLAction>()) return DeckPin::usesClipboard(u->urlTemplate.view());
    if (const auto* s = a.payload<DeckScriptAction>()) return DeckPin::usesClipboard(s->source.view());
    return false;
}

TEST(DeckAppCatalogTest, TheEntriesInOrderAndTheirInvariants) {
    // The order is part of what is checked: names[i] is compared with entry i, so a new app must
    // be inserted here at the same position as in the table.
    const std::vector<std::string> names{"Google Chrome",
                                         "Safari",
                                         "Arc",
                                         "Firefox",
                                         "Microsoft Edge",
                                         "Brave",
                                         "Zoom",
                                         "Microsoft Teams",
                                         "Ghostty",
                                         "iTerm2",
                                         "Xcode",
                                         "VSCodium",
                                         "Visual Studio Code",
                                         "WebStorm",
                                         "PyCharm",
                                         "Obsidian",
                                         "Notes",
                                         "Reminders",
                                         "Bear",
                                         "Drafts",
                                         "Things",
                                         "OmniFocus",
                                         "Calendar",
                                         "Fantastical",
                                         "Mail",
                                         "Messages",
                                         "WhatsApp",
                                         "Slack",
                                         "Telegram",
                                         "Music",
                                         "Spotify",
                                         "Podcasts",
                                         "Claude",
                                         "Finder",
                                         "UTM",
                                         "System Settings",
                                         "Maps",
                                         "FaceTime"};
    const auto& apps = DeckAppCatalog::apps();
    // This must be an ASSERT, not an EXPECT: the loop below indexes names by position in apps, and
    // a longer table would read past the end of names.
    ASSERT_EQ(apps.size(), 38u);
    std::set<std::string> ids;
    int withPin = 0;
    for (std::size_t i = 0; i < apps.size(); ++i) {
        const auto& app = apps[i];
        EXPECT_EQ(app.name.str(), names[i]);
        ids.insert(app.bundleID.str());
        // Catalogue entries leave tap and long press unassigned and always fill the upward drag.
        EXPECT_TRUE(app.bindings.tap.isNone() && app.bindings.longPress.isNone()) << app.name;
        EXPECT_FALSE(app.bindings.up.isNone()) << app.name;
        // An entry carries a pin exactly when at least one of its gestures needs one. The equality
        // catches both mistakes: asking the user for a value no action uses, and an action that
        // needs a value nobody is asked for.
        bool needsPin = false;
        for (const DeckGesture g : kAllDeckGestures)
            needsPin = needsPin || app.bindings.action(g).needsPin();
        EXPECT_EQ(app.pin.has_value(), needsPin) << app.name;
        withPin += app.pin.has_value();
        EXPECT_FALSE(app.summary.empty());
        // Looking an entry up by its own identifier must lead back to an equal entry.
        EXPECT_EQ(DeckAppCatalog::app(app.bundleID), app);
    }
    // A bundle identifier used twice would collapse in the set and leave fewer than 38.
    EXPECT_EQ(ids.size(), 38u);
    EXPECT_EQ(&DeckAppCatalog::apps(), &apps); // built once
    // So 13 of the 38 entries work without a pinned value. Adding or dropping a pin changes this
    // number.
    EXPECT_EQ(withPin, 25);
}

TEST(DeckAppCatalogTest, SpotChecks) {
    struct Case {
        const char* bundleID;
        DeckFlick drag;
        A action;
    };
    const Case cases[] = {
        {"com.google.Chrome", DeckFlick::down,
         A::menuItem({.menu = "File",
                      .item = "New Incognito Window",
                      .shortcut = DeckMenuShortcut{"N", DeckMenuShortcut::shift},
                      .label = "Incognito"})},
        {"com.apple.Safari", DeckFlick::right, A::openURL({"{pin}", false, true, true, "Open site"})},
        {"com.apple.Safari", DeckFlick::left,
         A::menuItem({.menu = "History",
                      .item = "Reopen Last Closed Tab",
                      .shortcut = DeckMenuShortcut{"T", 1},
                      .requiresRunning = true,
                      .label = "Reopen tab"})},
        {"com.microsoft.edgemac", DeckFlick::down, A::launch({{"-inprivate"}, "InPrivate"})},
        {"us.zoom.xos", DeckFlick::down,
         A::menuItem({.menu = "Meeting",
                      .item = "Start video",
                      .alternate = "Stop video",
                      .shortcut = DeckMenuShortcut{"V", 1},
                      .requiresRunning = true,
                      .label = "Camera on",
                      .alternateLabel = "Camera off"})},
        {"us.zoom.xos", DeckFlick::left, A::none()},
        {"com.microsoft.teams2", DeckFlick::up, A::keystroke({46, 0x120000, true, "Mute"})},
        {"com.googlecode.iterm2", DeckFlick::left,
         A::runScript(
             {"tell application \"iTerm2\"\n    tell current window to create tab with default profile\n    "
              "activate\nend tell",
              "New tab", true})},
        {"com.apple.dt.Xcode", DeckFlick::right,
         A::command({"/usr/bin/xed", {"{pin}"}, "Open project", true})},
        {"com.vscodium", DeckFlick::down,
         A::command({"/Applications/VSCodium.app/Contents/Resources/app/bin/codium",
                     {"-n", "{pin}"},
                     "Open folder",
                     true})},
        {"com.jetbrains.pycharm", DeckFlick::up,
         A::openURL({"pycharm://open?file={pin:q}", false, false, false, "Open project"})},
        {"md.obsidian", DeckFlick::down,
         A::openURL(
             {"obsidian://daily?vault={pin:q}&clipboard&append", true, false, false, "Clip to today"})},
        {"com.apple.Notes", DeckFlick::down,
         A::runScript(
             {"tell application \"Notes\"\n    make new note at folder \"Notes\" of default account \u00AC\n"
              "        with properties {body:\"{clipboard}\"}\nend tell",
              "Clip it", false})},
        {"com.apple.Notes", DeckFlick::right, A::keystroke({3, 0x180000, true, "Search"})},
        {"com.apple.iCal", DeckFlick::down,
         A::runScript(
             {"tell application \"Calendar\"\n    tell calendar \"{pin}\" to make new event with properties "
              "\u00AC\n        {summary:\"Busy\", start date:(current date), \u00AC\n         end "
              "date:((current date) + 3600)}\nend tell",
              "Block an hour", false})},
        {"com.tinyspeck.slackmacgap", DeckFlick::left, A::keystroke({40, 0x100000, true, "Switcher"})},
        {"com.apple.Music", DeckFlick::down,
         A::runScript(
             {"tell application \"Music\" to set favorited of current track to true", "Favourite", true})},
        {"com.apple.podcasts", DeckFlick::left, A::mediaKey(DeckMediaKey::previous)},
        {"com.anthropic.claudefordesktop", DeckFlick::down,
         A::openURL({"claude://claude.ai/new?q={clipboard:q}", false, false, false, "Ask about this"})},
        {"com.utmapp.UTM", DeckFlick::down,
         A::command({"/Applications/UTM.app/Contents/MacOS/utmctl", {"suspend", "{pin}"}, "Suspend", true})},
        {"com.apple.systempreferences", DeckFlick::up,
         A::openURL({"x-apple.systempreferences:{pin}", false, false, false, "Open pane"})},
        {"com.apple.FaceTime", DeckFlick::down,
         A::openURL({"facetime-audio://{pin:q}", false, false, false, "Audio call"})},
    };
    // The drag is printed as a number, which together with the bundle identifier picks out the
    // failing row.
    for (const auto& c : cases)
        EXPECT_EQ(entry(c.bundleID).bindings.action(c.drag), c.action) << c.bundleID << " " << int(c.drag);

    const auto& ghostty = entry("com.mitchellh.ghostty");
    // The pin in the catalogue holds only the texts shown when asking for a value. The value
    // itself is handed to DeckActionPlan::build separately, as its fourth argument.
    EXPECT_EQ(ghostty.pin, (DeckAppCatalog::Pin{"Folder to open in", "/Users/you/Projects/thing",
                                                "Drag down for a terminal already sitting in it."}));
    EXPECT_EQ(entry("com.google.Chrome").pin->placeholder, UnicodeText("youtube.com"));
    EXPECT_EQ(entry("com.apple.MobileSMS").summary,
              UnicodeText("New message, your pinned conversation, and search."));
    EXPECT_FALSE(entry("net.shinyfrog.bear").pin);
}

// Identifiers match character for character: a lower-case c in chrome, a leading space or an empty
// text finds nothing. app() reports that as an empty result, while bindings() answers with the
// generic set, so its callers get something usable either way.
TEST(DeckAppCatalogTest, LookupsAreExactAndFallBackToTheGenericFour) {
    EXPECT_EQ(DeckAppCatalog::app("com.google.Chrome")->name, UnicodeText("Google Chrome"));
    EXPECT_FALSE(DeckAppCatalog::app("com.google.chrome"));
    EXPECT_FALSE(DeckAppCatalog::app(""));
    EXPECT_FALSE(DeckAppCatalog::app(" com.google.Chrome"));
    EXPECT_EQ(DeckAppCatalog::bindings("com.google.chrome"), DeckKeyBindings::generic());
    EXPECT_EQ(DeckAppCatalog::bindings(""), DeckKeyBindings::generic());

    // The generic set fills the four drags and leaves tap and long press empty, as the catalogue
    // entries do.
    const auto generic = DeckKeyBindings::generic();
    EXPECT_TRUE(generic.tap.isNone() && generic.longPress.isNone());
    EXPECT_EQ(generic.up, A::keystroke({45, 0x100000, true, "New window"}));
    EXPECT_EQ(generic.down, A::hide());
    EXPECT_EQ(generic.left, A::cycleWindows());
    EXPECT_EQ(generic.right, A::toggle());

    // The fallback replaces a whole set and never fills single gaps. Finder is in the catalogue,
    // so its empty left drag stays empty even though the generic set has cycleWindows there; the
    // same goes for Zoom's left and right.
    const auto finder = DeckAppCatalog::bindings("com.apple.finder");
    EXPECT_EQ(finder.up, A::command({"/usr/bin/open", {"{pin}"}, "Open folder", true}));
    EXPECT_EQ(finder.down, A::hide());
    EXPECT_TRUE(finder.left.isNone());
    EXPECT_EQ(finder.right, A::toggle());
    const auto zoom = DeckAppCatalog::bindings("us.zoom.xos");
    EXPECT_TRUE(zoom.left.isNone() && zoom.right.isNone() && zoom.tap.isNone());
}

TEST(DeckAppCatalogTest, ClipboardExitsWaitForAClipboardAndPinsAreEscaped) {
    // These are the apps with at least one drag that reads the clipboard. Obsidian is absent
    // although its daily note address contains the bare word clipboard: what counts is the
    // placeholder in braces. A new catalogue action that uses the placeholder needs its app added
    // here.
    const std::set<std::string> clipboardApps{"com.apple.Notes",
                                              "com.apple.reminders",
                                              "com.agiletortoise.Drafts-OSX",
                                              "com.culturedcode.ThingsMac",
                                              "com.omnigroup.OmniFocus4",
                                              "com.flexibits.fantastical2.mac",
                                              "com.apple.mail",
                                              "com.anthropic.claudefordesktop"};
    std::set<std::string> found;
    for (const auto& app : DeckAppCatalog::apps()) {
        for (const DeckFlick f : kAllDeckFlicks) {
            const A& action = app.bindings.action(f);
            if (!readsClipboard(action)) continue;
            found.insert(app.bundleID.str());
            // The two calls differ only in the last argument, the clipboard text. The pin is
            // filled in both, so a missing pin cannot be what leaves the first plan without steps.
            EXPECT_TRUE(DeckActionPlan::build(action, app.bundleID, std::nullopt, "pin", "").steps.empty());
            EXPECT_FALSE(DeckActionPlan::build(action, app.bundleID, std::nullopt, "pin", "x").steps.empty());
        }
    }
    EXPECT_EQ(found, clipboardApps);

    // Drafts is in the list above because of another drag. Its upward drag needs neither pin nor
    // clipboard, so it must still give one step when both are empty.
    const A capture = entry("com.agiletortoise.Drafts-OSX").bindings.up;
    EXPECT_FALSE(capture.needsPin());
    EXPECT_EQ(DeckActionPlan::build(capture, "", std::nullopt, "", "").steps.size(), 1u);

    // The pin holds a double quote and a real line break, the two characters that would otherwise
    // end or split the AppleScript string it is put into.
    const auto plan = DeckActionPlan::build(entry("com.mitchellh.ghostty").bindings.down, "", std::nullopt,
                                            "/tmp/a \"b\"\nc", "");
    // The size is asserted first because steps[0] is read next. In the finished source each quote
    // has become a backslash and a quote, and the line break a backslash and an n, so the whole
    // path remains one string literal.
    ASSERT_EQ(plan.steps.size(), 1u);
    EXPECT_NE(plan.steps[0].payload<DeckActionStep::RunScript>()->source.find(
                  "{initial working directory:\"/tmp/a \\\"b\\\"\\nc\"}"),
              std::string::npos);
}

} // namespace
} // namespace velto
