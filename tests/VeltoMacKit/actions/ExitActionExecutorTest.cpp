/*
 * Presses deck actions on a fake desktop and checks the whole journal of each press, so a missing,
 * extra, reordered or late step fails the case. Most cases are rows of one table: a row's setup
 * arranges the fakes, the executor performs its action, and the lines left behind must equal the
 * expected ones. Journal times come from the virtual clock, so the waits are exact and cost no
 * real time. The small builders make actions, and the named setups put the editor in front, behind
 * or out of the running apps. The clipboard case stands apart because it has to stop a press
 * halfway and answer its read by hand.
 */
#include "VeltoMacKit/actions/ExitActionExecutor.h"

#include "VeltoMacKit/deck/DeckActionPreset.h"
#include "tests/VeltoMacKit/actions/DeckPressHarness.h"
#include "tests/support/ScopedEnv.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace velto::test {
namespace {

using Lines = std::vector<std::string>;
using Setup = std::function<void(FakeDeckDesktop&)>;

// The press is given the target as a file URL, while the journal shows the plain path, so expected
// lines read "open /apps/editor.desktop".
constexpr const char* kApp = "file:///apps/editor.desktop";

// The modifier bits are stored as given. With activateFirst set, an app that is not in front is
// opened and waited for before the key goes out; when it is already in front, the key goes out at
// 0 with no open.
DeckKeystroke chord(uint16_t keyCode, uint32_t modifiers, bool activateFirst = false) {
    DeckKeystroke k;
    k.keyCode = keyCode;
    k.modifiers = modifiers;
    k.activateFirst = activateFirst;
    return k;
}

// Label and item differ on purpose, because the log lines use different ones: a target that is
// gone gives "Export it needs editor running", a missing item gives "editor has no Export to
// press". With requiresRunning false, an app that is not running is launched in the background
// first; with true, the press ends without a step.
DeckMenuAction menu(bool requiresRunning) {
    DeckMenuAction m;
    m.menu = "File";
    m.item = "Export";
    m.label = "Export it";
    m.requiresRunning = requiresRunning;
    return m;
}

// The template may hold tokens: {pin} becomes the target's pin and {clipboard:q} the clipboard
// text, escaped for a URL. The two flags are independent in the journal: inTargetApp adds "with"
// and the app's path, background adds "in background".
DeckURLAction link(std::string urlTemplate, bool background, bool inTargetApp) {
    DeckURLAction u;
    u.urlTemplate = std::move(urlTemplate);
    u.background = background;
    u.inTargetApp = inTargetApp;
    return u;
}

// A script that no player interface stands in for, so the press can only log why it does not run.
// The label is what that line names: "Beep cannot run on Linux".
DeckScriptAction script(bool requiresRunning) {
    DeckScriptAction s;
    s.source = "tell app \"Editor\" to beep";
    s.label = "Beep";
    s.requiresRunning = requiresRunning;
    return s;
}

// One the desktop's media-player interface does.
DeckScriptAction playerScript(const char* verb) {
    // The verb decides the number handed to the player: "next track" gives 17 and "playpause"
    // gives 16, the same numbers the media key rows show for next and playPause. The label stays
    // unset, and the failure line then reads "that action could not be run".
    DeckScriptAction s;
    s.source = std::string("tell application \"Spotify\" to ") + verb;
    s.requiresRunning = true;
    return s;
}

// Label and requiresRunning keep their defaults, so log lines name the item itself, and a press
// goes ahead even when the app is not running.
DeckMenuAction chromeMenu(const char* item) {
    DeckMenuAction m;
    m.menu = "File";
    m.item = item;
    return m;
}

// Takes the keystroke from the real preset list instead of spelling it out, so the tab rows check
// what a user who picks that preset gets. The name must match exactly.
DeckKeystroke preset(const char* name) {
    // The payload is dereferenced without a check, so a name passed here must belong to a preset
    // that holds a keystroke and not another kind of action.
    for (const auto& item : DeckActionPreset::appCommands())
        if (item.name.view() == name) return *item.action.payload<DeckKeystroke>();
    // An unknown or renamed preset ends up as a default keystroke, which shows as a mismatch in
    // the journal of the row that asked for it.
    return {};
}

// The second argument is a token, so the rows also check that arguments are filled in before the
// program starts: with the pin 42 the journal reads "[--pin] [42]".
DeckCommandAction command(std::string executable) {
    DeckCommandAction c;
    c.executable = std::move(executable);
    c.arguments = {"--pin", "{pin}"};
    return c;
}

// A path inside a macOS app bundle whose program also exists for Linux. The press drops the
// folders and looks for "code" on the PATH, whereas the utmctl path in the table is refused
// outright as a program inside a macOS app.
constexpr const char* kMacCode = "/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code";

// Used alone, this also means that the editor is not running, which is what the launching and
// "needs its app" rows depend on.
void otherInFront(FakeDeckDesktop& d) {
    d.applications->launch("other", true);
}
// With the editor already in front, steps that need it there start at 0, with no open line and no
// wait for it.
void editorInFront(FakeDeckDesktop& d) {
    d.applications->launch("editor", true);
}
// The order matters: the second launch takes the front, so the editor is left running behind. The
// rows that quit or hide it expect it to be process 101.
void editorBehind(FakeDeckDesktop& d) {
    d.applications->launch("editor", false);
    otherInFront(d);
}

// One row of the table. The expected lines are compared as a whole, "end" included, so the last
// one also fixes how long the press took. A null setup leaves the fakes as they were built, with
// no app launched by the row.
struct Press {
    std::string name;
    DeckExitAction action;
    Setup setup;
    Lines expected;
    // Rows that leave this out press for "editor". The rows at the end of the table pass nullopt
    // to get a press that knows the app's path but not its identifier.
    std::optional<std::string> bundleID = "editor";
};

// GoogleTest finds this by its name and argument types and uses it in failure messages; without
// it, a row would be printed as raw bytes.
void PrintTo(const Press& press, std::ostream* os) {
    *os << press.name;
}

// Holds no state of its own: each case builds a fresh harness in the test body, so no journal,
// running app or clock time carries over from one row to the next.
class ExitActionPress : public ::testing::TestWithParam<Press> {};

// The body is the same for every row; what a case means lies wholly in its setup and its expected
// lines.
TEST_P(ExitActionPress, RunsTheStepsWithTheirWaitsAndLogLines) {
    // The PATH below is set before the press runs and must outlive it, since the program lookup
    // happens during the press. Its middle entry is relative on purpose: a program found there
    // must not be run.
    const Press& press = GetParam();
    // Where a catalogue app's program is looked for.
    test::ScopedEnv path("PATH", "/opt/none:relative:/usr/bin");
    // The harness owns the clock, the fakes and the executor together, so it has to stay alive
    // until the press has returned. Its run() moves the clock in steps of 10 ms, which is fine
    // enough for the waits of 40, 60, 400, 600 and 5000 ms in the table.
    DeckPressHarness h;
    h.pins["editor"] = "42";
    if (press.setup) press.setup(h.desktop);
    EXPECT_EQ(h.run(h.executor.perform(press.action, press.bundleID, kApp)), press.expected);
}

// With a selection the copy is answered at once, so the open follows at 0. Without one the press
// waits until 400 for the clipboard, logs that nothing was selected and does not open the app.
const auto withSelection = [](FakeDeckDesktop& d) {
    otherInFront(d);
    d.actions->selection = true;
};
// The editor is asked to quit but stays running. A relaunch then waits 5000 ms for it to go and
// opens it anyway, where an editor that does quit is opened again at 0.
const auto stubbornEditor = [](FakeDeckDesktop& d) {
    editorInFront(d);
    d.applications->stubborn.push_back("editor");
};
// The open is recorded but the editor does not reach the front, so a press that waits for it runs
// into the limit of 600 ms instead of going on at 40.
const auto shyEditor = [](FakeDeckDesktop& d) {
    otherInFront(d);
    d.opener->shy.push_back("editor");
};
// The editor is not running here either, so a tile press opens it first, waits until 40 for it to
// come forward, and only then learns that there is no window to move.
const auto noWindows = [](FakeDeckDesktop& d) {
    otherInFront(d);
    d.actions->windows = false;
};
// Only the catalogue entry changes: the app is still called "editor" in the journal, but its menu
// items are now looked up as those of a known browser, which has shortcuts and command-line
// switches for some of them.
const auto chromeBehind = [](FakeDeckDesktop& d) {
    editorBehind(d);
    (*d.catalogue)["editor"] = "com.google.Chrome";
};
// Builds a setup in which the menu clicker gives the chosen answer. The returned function captures
// the outcome by value because it runs long after this call has returned and its parameter is
// gone.
const auto menuAnswers = [](MenuItemClicker::Outcome outcome) {
    return [outcome](FakeDeckDesktop& d) {
        editorBehind(d);
        d.actions->menuOutcome = outcome;
    };
};

// An expected line is the virtual time in milliseconds, then the step and its details. Times add
// up: in SearchSelection the app is in front at 40, and each key is followed by 60 ms, which gives
// 40, 100, 160 and the end at 220. The lambda after the rows turns each name into the test's name,
// so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ExitActionPress,
                         ::testing::
                             Values(
                                 Press{"SendSelection",
                                       DeckExitAction::sendSelection(),
                                       withSelection,
                                       {"0 key 8 0x100000", "0 open /apps/editor.desktop",
                                        "40 key 9 0x100000", "100 end"}},
                                 Press{"SendSelectionWithNothingSelected",
                                       DeckExitAction::sendSelection(),
                                       otherInFront,
                                       {"0 key 8 0x100000",
                                        "400 log deck: nothing was selected, so nothing was sent",
                                        "400 end"}},
                                 Press{"SearchSelection",
                                       DeckExitAction::searchSelection(),
                                       withSelection,
                                       {"0 key 8 0x100000", "0 open /apps/editor.desktop",
                                        "40 key 17 0x100000", "100 key 9 0x100000", "160 key 36 0x0",
                                        "220 end"}},
                                 Press{"KeystrokeActivatingFirst",
                                       DeckExitAction::keystroke(chord(1, DeckKeystroke::shift, true)),
                                       otherInFront,
                                       {"0 open /apps/editor.desktop", "40 key 1 0x20000", "100 end"}},
                                 Press{"KeystrokeWhoseAppNeverComesForward",
                                       DeckExitAction::keystroke(chord(1, DeckKeystroke::shift, true)),
                                       shyEditor,
                                       {"0 open /apps/editor.desktop", "600 key 1 0x20000", "660 end"}},
                                 Press{"KeystrokeWhileInFront",
                                       DeckExitAction::keystroke(chord(1, 0x1e0000 | 0x800000, true)),
                                       editorInFront,
                                       {"0 key 1 0x9e0000", "60 end"}},
                                 Press{"TileWithoutAWindow",
                                       DeckExitAction::tile(DeckTile::left),
                                       noWindows,
                                       {"0 open /apps/editor.desktop", "40 tile 0 of editor",
                                        "40 log deck: editor has no window to move", "40 end"}},
                                 Press{"FullScreenRefused",
                                       DeckExitAction::fullScreen(),
                                       [](FakeDeckDesktop& d) {
                                           // In front already, so the full screen request is the
                                           // first step and the refusal comes at 0.
                                           editorInFront(d);
                                           // The same switch refuses tiling and full screen; the
                                           // log line tells the two apart.
                                           d.actions->windows = false;
                                       },
                                       {"0 full screen of editor",
                                        "0 log deck: editor would not go full screen", "0 end"}},
                                 Press{
                                     "TileUnderWayland",
                                     DeckExitAction::tile(DeckTile::left),
                                     [](FakeDeckDesktop& d) {
                                         // The editor is running, so the missing wait cannot come
                                         // from an app that still has to start.
                                         editorBehind(d);
                                         // The text is both the switch and the reason: once set,
                                         // the press logs it as it stands. The app is still
                                         // opened, but there is no wait for the front and no tile
                                         // step, since neither can work without window access.
                                         d.applications->windowsUnavailable = "no windows here";
                                     },
                                     {"0 open /apps/editor.desktop", "0 log deck: no windows here", "0 end"}},
                                 Press{
                                     "FocusOnlyUnderWaylandSaysSoOnce",
                                     DeckExitAction::focusOnly(),
                                     [](FakeDeckDesktop& d) {
                                         // Focusing has two steps that need window access, waiting
                                         // for the front and hiding the others.
                                         editorBehind(d);
                                         // Both steps would meet the same obstacle, yet the reason
                                         // may appear only once in the journal; a second identical
                                         // line would fail the row.
                                         d.applications->windowsUnavailable = "no windows here";
                                     },
                                     {"0 open /apps/editor.desktop", "0 log deck: no windows here", "0 end"}},
                                 Press{"HideUnderWayland",
                                       DeckExitAction::hide(),
                                       [](FakeDeckDesktop& d) {
                                           // The editor must be running here, because hiding an
                                           // app that is not running ends without any line and
                                           // would hide the difference this row checks.
                                           editorBehind(d);
                                           // Hiding has no open step to fall back on, so the
                                           // reason is the only thing logged.
                                           d.applications->windowsUnavailable = "no windows here";
                                       },
                                       {"0 log deck: no windows here", "0 end"}},
                                 Press{"None", DeckExitAction::none(), otherInFront, {"0 end"}},
                                 Press{"ActivateLaunchesAndWaitsForTheApp",
                                       DeckExitAction::activate(),
                                       otherInFront,
                                       {"0 open /apps/editor.desktop", "40 end"}},
                                 Press{"ToggleBehindBringsForward",
                                       DeckExitAction::toggle(),
                                       editorBehind,
                                       {"0 open /apps/editor.desktop", "40 end"}},
                                 // The desktop's own shortcut for the app's next window; tabs by Ctrl+Tab,
                                 // not Super+Tab.
                                 Press{"CycleWindows",
                                       DeckExitAction::cycleWindows(),
                                       editorInFront,
                                       {"0 shortcut 27", "60 end"}},
                                 Press{"NextTab",
                                       DeckExitAction::keystroke(preset("Next tab")),
                                       editorInFront,
                                       {"0 key 48 0x100000", "60 end"}},
                                 Press{"PreviousTab",
                                       DeckExitAction::keystroke(preset("Previous tab")),
                                       editorInFront,
                                       {"0 key 48 0x120000", "60 end"}},
                                 Press{"RecordedSuperTabStaysSuperTab",
                                       DeckExitAction::keystroke(chord(48, DeckKeystroke::control, true)),
                                       editorInFront,
                                       {"0 key 48 0x40000", "60 end"}},
                                 Press{"Quit", DeckExitAction::quit(), editorBehind, {"0 quit 101", "0 end"}},
                                 // A launcher whose window belongs to the app it started: each process's
                                 // windows are asked.
                                 Press{
                                     "QuitAnAppOfTwoProcesses",
                                     DeckExitAction::quit(),
                                     [](FakeDeckDesktop& d) {
                                         // Gives the editor its first process, 101; the next line
                                         // adds 207 to the same app.
                                         editorBehind(d);
                                         d.applications->apps["editor"].push_back({207, true});
                                         // Process 101 reports no window, but 207 has one. Both
                                         // are asked in order, and the "no window to close" line
                                         // stays out because one of them did have a window.
                                         d.applications->windowless.push_back(101);
                                     },
                                     {"0 quit 101", "0 quit 207", "0 end"}},
                                 Press{"QuitAnAppWithoutWindows",
                                       DeckExitAction::quit(),
                                       [](FakeDeckDesktop& d) {
                                           // Here 101 is the editor's only process, so once it
                                           // reports no window nothing is left to ask and the
                                           // press says so.
                                           editorBehind(d);
                                           d.applications->windowless.push_back(101);
                                       },
                                       {"0 quit 101", "0 log deck: editor has no window to close", "0 end"}},
                                 Press{"Expose",
                                       DeckExitAction::expose(),
                                       editorInFront,
                                       {"0 shortcut 33", "0 end"}},
                                 Press{"Hide", DeckExitAction::hide(), editorBehind, {"0 hide 101", "0 end"}},
                                 Press{"HideWhenNotRunning", DeckExitAction::hide(), otherInFront, {"0 end"}},
                                 Press{"ToggleInFrontHides",
                                       DeckExitAction::toggle(),
                                       editorInFront,
                                       {"0 hide 101", "0 end"}},
                                 Press{"FocusOnly",
                                       DeckExitAction::focusOnly(),
                                       editorBehind,
                                       {"0 open /apps/editor.desktop", "40 hide others", "40 end"}},
                                 Press{"Relaunch",
                                       DeckExitAction::relaunch(),
                                       editorInFront,
                                       {"0 quit 101", "0 open /apps/editor.desktop", "0 end"}},
                                 Press{"RelaunchOfAnAppThatWillNotQuit",
                                       DeckExitAction::relaunch(),
                                       stubbornEditor,
                                       {"0 quit 101", "5000 open /apps/editor.desktop", "5000 end"}},
                                 Press{
                                     "OpenURLInTheBackgroundWithTheApp",
                                     DeckExitAction::openURL(link("https://example.com/{pin}", true, true)),
                                     nullptr,
                                     {"0 url https://example.com/42 with /apps/editor.desktop in background",
                                      "0 end"}},
                                 Press{"OpenURLWithTheDefaultHandler",
                                       DeckExitAction::openURL(link("mailto:a@b.example", false, false)),
                                       nullptr,
                                       {"0 url mailto:a@b.example", "0 end"}},
                                 Press{"NoStepsWhenTheClipboardIsEmpty",
                                       DeckExitAction::openURL(link("https://example.com/?q={clipboard:q}",
                                                                    false, false)),
                                       nullptr,
                                       {"0 end"}},
                                 // What cannot run here says why at every press, whatever runs.
                                 Press{"ScriptCannotRunHere",
                                       DeckExitAction::runScript(script(true)),
                                       editorBehind,
                                       {"0 log deck: Beep cannot run on Linux: it is an AppleScript script, "
                                        "and Linux has no "
                                        "AppleScript",
                                        "0 end"}},
                                 Press{"PlayerScriptThroughThePlayer",
                                       DeckExitAction::runScript(playerScript("next track")),
                                       editorBehind,
                                       {"0 player spotify 17", "0 end"}},
                                 Press{"PlayerScriptUnanswered",
                                       DeckExitAction::runScript(playerScript("playpause")),
                                       [](FakeDeckDesktop& d) {
                                           // The script needs its app running, so without this the
                                           // press would end before it reached the player at all.
                                           editorBehind(d);
                                           // The player is still asked, hence the "player spotify
                                           // 16" line, but it does not take the request; the press
                                           // must report that instead of ending silently.
                                           d.players->taken = false;
                                       },
                                       {"0 player spotify 16", "0 log deck: that action could not be run",
                                        "0 end"}},
                                 Press{"PlayerScriptNeedingItsAppWhichIsNotRunning",
                                       DeckExitAction::runScript(playerScript("previous track")),
                                       otherInFront,
                                       {"0 end"}},
                                 Press{"MenuItemPressed",
                                       DeckExitAction::menuItem(menu(false)),
                                       editorBehind,
                                       {"0 menu Export of editor", "0 end"}},
                                 Press{"MenuItemStartsTheAppInTheBackground",
                                       DeckExitAction::menuItem(menu(false)),
                                       otherInFront,
                                       {"0 launch in background /apps/editor.desktop",
                                        "0 menu Export of editor", "0 end"}},
                                 Press{"MenuItemGreyedOut",
                                       DeckExitAction::menuItem(menu(true)),
                                       menuAnswers(MenuItemClicker::Disabled{"Export…"}),
                                       {"0 menu Export of editor",
                                        "0 log deck: Export… is greyed out right now", "0 end"}},
                                 Press{"MenuItemOfAnAppThatIsGone",
                                       DeckExitAction::menuItem(menu(true)),
                                       menuAnswers(MenuItemClicker::NotRunning{}),
                                       {"0 menu Export of editor",
                                        "0 log deck: Export it needs editor running", "0 end"}},
                                 Press{"MenuItemMissing",
                                       DeckExitAction::menuItem(menu(true)),
                                       menuAnswers(MenuItemClicker::NoSuchItem{}),
                                       {"0 menu Export of editor",
                                        "0 log deck: editor has no Export to press", "0 end"}},
                                 Press{"MenuItemWithoutMenuBar",
                                       DeckExitAction::menuItem(menu(true)),
                                       menuAnswers(MenuItemClicker::NoMenuBar{}),
                                       {"0 menu Export of editor",
                                        "0 log deck: editor has no Export to press", "0 end"}},
                                 Press{"MenuItemNeedingItsAppWhichIsNotRunning",
                                       DeckExitAction::menuItem(menu(true)),
                                       otherInFront,
                                       {"0 end"}},
                                 Press{"LaunchANewInstance",
                                       DeckExitAction::launch({{"--open", "{pin}"}, "Open"}),
                                       nullptr,
                                       {"0 new instance /apps/editor.desktop [--open] [42]", "0 end"}},
                                 Press{"CommandInstalled",
                                       DeckExitAction::command(command("/opt/tool")),
                                       [](FakeDeckDesktop& d) {
                                           // Lists the path as a program that can be run. Without
                                           // this entry the press takes the other branch, as in
                                           // the next row: it logs that the program is not
                                           // installed and opens the app.
                                           d.processes->executables.push_back("/opt/tool");
                                       },
                                       {"0 run /opt/tool [--pin] [42]", "0 end"}},
                                 Press{"CommandMissingOpensTheApp",
                                       DeckExitAction::command(command("/opt/missing")),
                                       nullptr,
                                       {"0 log deck: /opt/missing is not installed, opening the app instead",
                                        "0 open /apps/editor.desktop", "0 end"}},
                                 Press{"ShortcutCannotRunHere",
                                       DeckExitAction::runShortcut(DeckShortcutAction("Make GIF", "GIF")),
                                       nullptr,
                                       {"0 log deck: GIF cannot run on Linux: it runs a shortcut of the "
                                        "Shortcuts app, which "
                                        "Linux does "
                                        "not have",
                                        "0 end"}},
                                 Press{"MacAppProgramCannotRunHere",
                                       DeckExitAction::command(
                                           command("/Applications/UTM.app/Contents/MacOS/utmctl")),
                                       nullptr,
                                       {"0 log deck: that action cannot run on Linux: it runs "
                                        "/Applications/UTM.app/Contents/MacOS/utmctl, "
                                        "a program inside a macOS app",
                                        "0 end"}},
                                 Press{"MacAppProgramFromPath",
                                       DeckExitAction::command(command(kMacCode)),
                                       [](FakeDeckDesktop& d) {
                                           // Both candidates can be run, and the relative one
                                           // comes earlier in the PATH. The expected /usr/bin/code
                                           // therefore shows that relative entries are passed
                                           // over, not merely that nothing was found there.
                                           d.processes->executables = {"relative/code", "/usr/bin/code"};
                                       },
                                       {"0 run /usr/bin/code [--pin] [42]", "0 end"}},
                                 Press{"MacAppProgramMissingFromPathOpensTheApp",
                                       DeckExitAction::command(command(kMacCode)),
                                       [](FakeDeckDesktop& d) { d.processes->executables = {kMacCode}; },
                                       {"0 log deck: code is not installed, opening the app instead",
                                        "0 open /apps/editor.desktop", "0 end"}},
                                 // A browser without a menu bar here: its own shortcut goes only to it in
                                 // front; behind, its command line does the same without a second window
                                 // (nor a launch first when it does not run), and an item it has no switch
                                 // for brings it forward where it can, to be pressed once in front.
                                 Press{"MenuItemByItsShortcutInFront",
                                       DeckExitAction::menuItem(chromeMenu("New Incognito Window")),
                                       [](FakeDeckDesktop& d) {
                                           // In front, the shortcut goes out at once and the press
                                           // ends 60 ms later, without opening the app or starting
                                           // its command line.
                                           editorInFront(d);
                                           (*d.catalogue)["editor"] = "com.google.Chrome";
                                       },
                                       {"0 key 45 0x120000", "60 end"}},
                                 Press{"MenuItemByItsCommandLine",
                                       DeckExitAction::menuItem(chromeMenu("New Incognito Window")),
                                       chromeBehind,
                                       {"0 new instance /apps/editor.desktop [--incognito]", "0 end"}},
                                 Press{"MenuItemByItsCommandLineNotRunning",
                                       DeckExitAction::menuItem(chromeMenu("New Window")),
                                       [](FakeDeckDesktop& d) {
                                           // The browser is not running at all. The switch alone
                                           // starts it with the wanted window, so the expected
                                           // lines hold one new instance and no background launch
                                           // before it.
                                           otherInFront(d);
                                           (*d.catalogue)["editor"] = "com.google.Chrome";
                                       },
                                       {"0 new instance /apps/editor.desktop [--new-window]", "0 end"}},
                                 Press{"MenuItemBroughtForwardFirst",
                                       DeckExitAction::menuItem(chromeMenu("Reopen Closed Tab")),
                                       chromeBehind,
                                       {"0 open /apps/editor.desktop", "40 key 17 0x120000", "100 end"}},
                                 Press{
                                     "MenuItemThatDoesNotComeForward",
                                     DeckExitAction::menuItem(chromeMenu("Reopen Closed Tab")),
                                     [](FakeDeckDesktop& d) {
                                         // The item has no command-line switch, so its shortcut is
                                         // the only way left and needs the browser in front.
                                         chromeBehind(d);
                                         // After the wait of 600 ms the key is held back, unlike
                                         // in KeystrokeWhoseAppNeverComesForward, where it is sent
                                         // anyway. A menu shortcut sent now would land in
                                         // whichever app is in front.
                                         d.opener->shy.push_back("editor");
                                     },
                                     {"0 open /apps/editor.desktop",
                                      "600 log deck: editor did not come to the front, so Reopen Closed Tab "
                                      "was not pressed",
                                      "600 end"}},
                                 Press{"MenuItemThatCannotBeBroughtForward",
                                       DeckExitAction::menuItem(chromeMenu("Reopen Closed Tab")),
                                       [](FakeDeckDesktop& d) {
                                           // Starts from the same place as the row that brings the
                                           // browser forward, so the only difference is the
                                           // missing window access.
                                           chromeBehind(d);
                                           // Without window access the press could not tell
                                           // whether the browser came forward, so it does not even
                                           // open it. A tile press in the same state does open its
                                           // app first.
                                           d.applications->windowsUnavailable = "no windows here";
                                       },
                                       {"0 log deck: no windows here", "0 end"}},
                                 Press{"MenuItemByItsShortcutNeedingItsApp",
                                       DeckExitAction::menuItem(
                                           [] {
                                               // chromeMenu has no parameter for this flag, so the
                                               // action is built and adjusted in place by a lambda
                                               // that is called at once.
                                               auto m = chromeMenu("Reopen Closed Tab");
                                               // With the flag set, an app that is not running ends
                                               // the press quietly. Otherwise this press would open
                                               // the browser to send it the shortcut.
                                               m.requiresRunning = true;
                                               return m;
                                           }()),
                                       [](FakeDeckDesktop& d) {
                                           // Leaves the editor out of the running apps, which is
                                           // the condition the flag tests.
                                           otherInFront(d);
                                           (*d.catalogue)["editor"] = "com.google.Chrome";
                                       },
                                       {"0 end"}},
                                 Press{"MenuItemOfThatBrowserWithAMenu",
                                       DeckExitAction::menuItem(menu(false)),
                                       chromeBehind,
                                       {"0 menu Export of editor", "0 end"}},
                                 Press{"MediaKey",
                                       DeckExitAction::mediaKey(DeckMediaKey::playPause),
                                       nullptr,
                                       {"0 media key 16", "0 end"}},
                                 Press{"MediaKeyUnavailable",
                                       DeckExitAction::mediaKey(DeckMediaKey::next),
                                       [](FakeDeckDesktop& d) { d.actions->mediaKeys = false; },
                                       {"0 media key 17", "0 log deck: the transport keys are not available",
                                        "0 end"}},
                                 // Without an identifier: the names read "that app", nothing is waited for in
                                 // front, and the background launch waits its whole window.
                                 Press{"TileWithoutIdentifier",
                                       DeckExitAction::tile(DeckTile::fill),
                                       noWindows,
                                       {"0 open /apps/editor.desktop", "0 tile 4 of none",
                                        "0 log deck: that app has no window to move", "0 end"},
                                       std::nullopt},
                                 Press{"MenuItemWithoutIdentifier",
                                       DeckExitAction::menuItem(menu(false)),
                                       menuAnswers(MenuItemClicker::NotRunning{}),
                                       {"0 launch in background /apps/editor.desktop",
                                        "600 menu Export of none",
                                        "600 log deck: Export it needs that app running", "600 end"},
                                       std::nullopt},
                                 Press{"QuitWithoutIdentifier",
                                       DeckExitAction::quit(),
                                       editorInFront,
                                       {"0 end"},
                                       std::nullopt},
                                 Press{"PlayerScriptNeedingItsAppWithoutIdentifier",
                                       DeckExitAction::runScript(playerScript("playpause")),
                                       editorInFront,
                                       {"0 end"},
                                       std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// The clipboard's owner is another program that may take its time: a press asks it only for an action that
// holds a clipboard token, and waits for it without holding up the executor.
TEST(ExitActionExecutorClipboardTest, ReadOnlyForATokenAndWithoutHoldingTheExecutor) {
    // Both presses below share this harness, so the journal keeps the lines of the first when the
    // second starts.
    DeckPressHarness h;
    auto& pasteboard = *h.desktop.pasteboard;
    // From here on a clipboard read is parked in heldReads until the test answers it, like an
    // owner that is slow to reply.
    pasteboard.holdReads = true;
    // The link has no token. Had the press read the clipboard anyway, it would wait for an answer
    // nobody gives, and the "0 end" line would be missing.
    EXPECT_EQ(h.run(h.executor.perform(DeckExitAction::openURL(link("mailto:a@b.example", false, false)),
                                       "editor", kApp)),
              (Lines{"0 url mailto:a@b.example", "0 end"}));
    // Checks the same thing directly: no read was even started, not just that the press did not
    // wait for one.
    EXPECT_TRUE(pasteboard.heldReads.empty());

    // Started through probe() rather than run(), because run() would keep moving the clock while
    // the read is held. The press goes as far as its read and stops there.
    auto press = h.vt.probe(DeckPressHarness::ended(
        h.executor.perform(
            DeckExitAction::openURL(link("https://example.com/?q={clipboard:q}", false, false)), "editor",
            kApp),
        &h.desktop.journal));
    // An assertion that ends the test on failure, since taking the front of an empty list further
    // down would be undefined behaviour.
    ASSERT_EQ(pasteboard.heldReads.size(), 1u);
    bool otherWorkRan = false;
    // Posted to the same io context that drives the press. If the press blocked its thread while
    // waiting, this handler could not run.
    asio::post(h.vt.io, [&] { otherWorkRan = true; });
    h.vt.runUntilIdle();
    EXPECT_TRUE(otherWorkRan);
    // The other work ran while the press was still suspended, so the wait gave way to it and did
    // not simply end early.
    EXPECT_FALSE(press->finished);

    // The callback is moved out before the list is cleared, because clearing destroys what the
    // list still holds.
    auto answer = std::move(pasteboard.heldReads.front());
    pasteboard.heldReads.clear();
    // The space in the answer shows the escaping: "a b" must end up in the link as a%20b.
    answer("a b");
    // The answer only makes the press ready to go on; its remaining steps run here.
    h.vt.runUntilIdle();
    EXPECT_TRUE(press->succeeded());
    // The clock has not moved during either press, so waiting for the clipboard adds no virtual
    // time and the end is still at 0.
    EXPECT_EQ(h.desktop.journal.lines.back(), "0 end");
    // Counted from the back because the first press left two lines. With four lines in the journal
    // this is index 2, the link opened by the second press.
    EXPECT_EQ(h.desktop.journal.lines[h.desktop.journal.lines.size() - 2],
              "0 url https://example.com/?q=a%20b");
}

} // namespace
} // namespace velto::test
