/*
 * Runs deck operations against a fake desktop on virtual time and compares what they did, line by
 * line. Each journal line starts with the milliseconds since the start, followed by the action or
 * log message, and the harness adds an "end" line when it runs a task to completion. Pauses and
 * deadlines are therefore checked exactly, without real waiting. A parameterised table covers the
 * kinds of operation; separate tests cover opening one app, the waits, and cancellation through a
 * probe.
 */
#include "VeltoMacKit/actions/DeckOperationRunner.h"

#include "tests/VeltoMacKit/actions/DeckPressHarness.h"

#include <gtest/gtest.h>

namespace velto::test {
namespace {

using Kind = DeckOperation::Kind;
using Lines = std::vector<std::string>;

// The defaults let a case name only what its kind uses: a value for links, scenes and shortcuts,
// paths for launching apps.
DeckOperation operation(Kind kind, std::string value = {}, std::vector<UnicodeText> paths = {}) {
    DeckOperation op;
    op.kind = kind;
    op.value = std::move(value);
    op.appPaths = std::move(paths);
    return op;
}

// The name becomes part of the test's name, so GoogleTest needs it to be unique and made of
// letters and digits. The expected lines are the whole journal in order, so an extra action fails
// a case just as a missing one does.
struct Tap {
    std::string name;
    DeckOperation operation;
    std::function<void(FakeDeckDesktop&)> setup;
    Lines expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Tap.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const Tap& tap, std::ostream* os) {
    *os << tap.name;
}

class OperationTap : public ::testing::TestWithParam<Tap> {};

TEST_P(OperationTap, CarriesOutItsKind) {
    const Tap& tap = GetParam();
    DeckPressHarness h;
    // Most cases pass nullptr to keep the desktop's defaults, and calling an empty std::function
    // throws.
    if (tap.setup) tap.setup(h.desktop);
    EXPECT_EQ(h.run(h.runner.perform(tap.operation)), tap.expected);
}

// Makes the setup for a microphone answer: 0 is live, 1 is muted and 2 is no microphone. The state
// is captured by value because the returned function runs long after this call is over.
const auto microphoneAnswers = [](uint8_t state) {
    return [state](FakeDeckDesktop& d) { d.actions->microphone = state; };
};

// Each launch is followed by a 120 ms pause, the last one too: three apps open at 0, 120 and 240,
// and the task ends at 360. An empty list has no pause and ends at 0. Failures end up as log lines
// and the task still reaches its end. Output without a mute switch falls back to a media key.
INSTANTIATE_TEST_SUITE_P(
    Cases, OperationTap,
    ::testing::Values(
        Tap{"LaunchApps",
            operation(Kind::launchApps, {}, {"/apps/a.desktop", "/nowhere/b.desktop", "/apps/c.desktop"}),
            nullptr,
            {"0 open /apps/a.desktop", "120 open /nowhere/b.desktop", "240 open /apps/c.desktop", "360 end"}},
        Tap{"LaunchNoApps", operation(Kind::launchApps), nullptr, {"0 end"}},
        // One that the system will not start says why, and the rest still open.
        Tap{"LaunchAppsOneRefused",
            operation(Kind::launchApps, {}, {"/apps/console.desktop", "/apps/c.desktop"}),
            [](FakeDeckDesktop& d) {
                // Refusals are looked up by the full path, while the log names the app without its
                // folder and suffix. The refused app still takes its 120 ms, so the next one opens
                // at 120.
                d.opener->refused["/apps/console.desktop"] =
                    "Unable to find terminal required for application";
            },
            {"0 open /apps/console.desktop",
             "0 log deck: console could not be opened: Unable to find terminal required for application",
             "120 open /apps/c.desktop", "240 end"}},
        Tap{"MicrophoneMuted",
            operation(Kind::muteMicrophone),
            microphoneAnswers(1),
            {"0 log deck: microphone muted", "0 end"}},
        Tap{"MicrophoneLive",
            operation(Kind::muteMicrophone),
            microphoneAnswers(0),
            {"0 log deck: microphone live", "0 end"}},
        Tap{"NoMicrophone",
            operation(Kind::muteMicrophone),
            microphoneAnswers(2),
            {"0 log deck: there is no microphone to mute", "0 end"}},
        Tap{"OutputMuted", operation(Kind::muteOutput), nullptr, {"0 toggle output", "0 end"}},
        Tap{"OutputWithoutMuteSwitch",
            operation(Kind::muteOutput),
            [](FakeDeckDesktop& d) { d.actions->output = 2; },
            {"0 toggle output", "0 media key 7", "0 end"}},
        Tap{"CameraPreview", operation(Kind::cameraPreview), nullptr, {"0 camera", "0 end"}},
        Tap{"NoCamera",
            operation(Kind::cameraPreview),
            [](FakeDeckDesktop& d) { d.tools->cameraFailure = "no camera app is installed"; },
            {"0 camera", "0 log deck: the camera could not be opened: no camera app is installed", "0 end"}},
        Tap{"Screenshot", operation(Kind::screenshot), nullptr, {"0 screenshot", "0 end"}},
        Tap{"ScreenRecording",
            operation(Kind::screenRecording),
            nullptr,
            {"0 screen recording", "0 log deck: screen recording started", "0 end"}},
        Tap{"HideOthersUnderWayland",
            operation(Kind::hideOthers),
            [](FakeDeckDesktop& d) { d.applications->windowsUnavailable = "no windows here"; },
            {"0 log deck: no windows here", "0 end"}},
        Tap{"NoScreenshotTool",
            operation(Kind::screenshot),
            [](FakeDeckDesktop& d) { d.tools->hasCaptureTools = false; },
            {"0 screenshot", "0 log deck: this desktop has no screenshot tool", "0 end"}},
        Tap{"NoScreenRecorder",
            operation(Kind::screenRecording),
            [](FakeDeckDesktop& d) { d.tools->hasCaptureTools = false; },
            {"0 screen recording", "0 log deck: this desktop has no screen recorder", "0 end"}},
        Tap{"HideOthers", operation(Kind::hideOthers), nullptr, {"0 hide others", "0 end"}},
        Tap{"MissionControl", operation(Kind::missionControl), nullptr, {"0 shortcut 32", "0 end"}},
        Tap{"ShowDesktop", operation(Kind::showDesktop), nullptr, {"0 shortcut 36", "0 end"}},
        Tap{"LockScreen", operation(Kind::lockScreen), nullptr, {"0 lock", "0 end"}},
        Tap{"LockScreenFails",
            operation(Kind::lockScreen),
            [](FakeDeckDesktop& d) { d.tools->lockRefusal = "logind is not running"; },
            {"0 lock", "0 log deck: the screen could not be locked - logind is not running", "0 end"}},
        Tap{"SleepDisplays", operation(Kind::sleepDisplays), nullptr, {"0 displays off", "0 end"}},
        Tap{"SleepDisplaysFails",
            operation(Kind::sleepDisplays),
            [](FakeDeckDesktop& d) { d.tools->displaysSleep = false; },
            {"0 displays off", "0 log deck: the displays could not be put to sleep", "0 end"}},
        Tap{"PlayPause", operation(Kind::playPause), nullptr, {"0 media key 16", "0 end"}},
        Tap{"NextTrack", operation(Kind::nextTrack), nullptr, {"0 media key 17", "0 end"}},
        Tap{"PreviousTrack", operation(Kind::previousTrack), nullptr, {"0 media key 18", "0 end"}},
        Tap{"OpenLink",
            operation(Kind::openLink, " example.com/a "),
            nullptr,
            {"0 url https://example.com/a", "0 end"}},
        Tap{"OpenLinkNothingOpens",
            operation(Kind::openLink, "https://example.com/a"),
            [](FakeDeckDesktop& d) {
                d.opener->refused["https://example.com/a"] = "Operation not supported";
            },
            {"0 url https://example.com/a",
             "0 log deck: https://example.com/a could not be opened: Operation not supported", "0 end"}},
        Tap{"OpenUnreadableLink",
            operation(Kind::openLink, "ftp://example.com"),
            nullptr,
            {"0 log deck: that link could not be read", "0 end"}},
        Tap{"StudioScene",
            operation(Kind::obsScene, " Be Right Back "),
            nullptr,
            {"0 studio connect", "0 studio scene [ Be Right Back ]", "0 log deck: OBS scene  Be Right Back ",
             "0 end"}},
        Tap{"StudioSceneWhileConnecting",
            operation(Kind::obsScene, "Live"),
            [](FakeDeckDesktop& d) { d.studio->connecting = true; },
            {"0 studio scene [Live]", "0 log deck: OBS scene Live", "0 end"}},
        // Stays stored; no tool of that name is started here.
        Tap{"ShortcutCannotRunHere",
            operation(Kind::runShortcut, "Make GIF"),
            nullptr,
            {"0 log deck: Run Shortcut cannot run on Linux: it runs a shortcut of the Shortcuts app, which "
             "Linux "
             "does not have",
             "0 end"}}),
    [](const auto& info) { return info.param.name; });

TEST(DeckOperationRunner, OpensAnAppAfterDismissingTheOverview) {
    for (const bool overview : {true, false}) {
        DeckPressHarness h;
        h.desktop.actions->overview = overview;
        // An open overview is closed first with the same shortcut that Mission Control sends, and
        // the app follows 160 ms later. With no overview there is neither shortcut nor pause.
        const Lines expected = overview ? Lines{"0 shortcut 32", "160 open /apps/my app.desktop", "160 end"}
                                        : Lines{"0 open /apps/my app.desktop", "0 end"};
        // The app is given as a file URL, but the opener must receive a plain path: the scheme is
        // removed and %20 becomes a space.
        EXPECT_EQ(h.run(h.runner.openApplication("file:///apps/my%20app.desktop")), expected) << overview;
    }
}

// Each wait with no identifier, with its condition already holding, and with it never holding.
TEST(DeckOperationRunner, WaitsReturnAtOnceOrAtTheirDeadline) {
    using Wait = std::function<asio::awaitable<void>(DeckOperationRunner&)>;
    struct Case {
        const char* name;
        Wait wait;
        std::function<void(FakeDeckDesktop&)> setup;
        const char* end;
    };
    // Wraps the wait so that its boolean result shows up as a log line. The fake's count starts at
    // 7: a mark of 6 is already out of date and returns at once, while 7 waits for a change that
    // never comes.
    const auto changed = [](int64_t mark) {
        // This inner lambda is a coroutine and reads mark from its closure when it runs, so the
        // closure must outlive it. Here the cases array keeps it alive until the run is over.
        return [mark](DeckOperationRunner& r) -> asio::awaitable<void> {
            const bool result = co_await r.waitForPasteboardChange(mark);
            r.log(result ? "changed" : "unchanged");
        };
    };
    // The deadlines are 400 ms for the clipboard, 600 for coming to the front or launching, and
    // 5000 for terminating. Without an identifier the front and terminated waits return at once,
    // but the launched wait uses up its full 600. An app already in front still costs 40 ms.
    const Case cases[] = {
        {"clipboard already changed", changed(6), nullptr, "0 log changed"},
        {"clipboard never changes", changed(7), nullptr, "400 log unchanged"},
        {"front without identifier", [](auto& r) { return r.waitUntilFrontmost(std::nullopt); }, nullptr,
         "0 end"},
        {"already in front", [](auto& r) { return r.waitUntilFrontmost("editor"); },
         [](FakeDeckDesktop& d) { d.applications->launch("editor", true); }, "40 end"},
        {"never in front", [](auto& r) { return r.waitUntilFrontmost("editor"); }, nullptr, "600 end"},
        {"terminated without identifier", [](auto& r) { return r.waitUntilTerminated(std::nullopt); },
         nullptr, "0 end"},
        {"never terminates", [](auto& r) { return r.waitUntilTerminated("editor"); },
         [](FakeDeckDesktop& d) { d.applications->launch("editor", false); }, "5000 end"},
        {"launched without identifier", [](auto& r) { return r.waitUntilLaunched(std::nullopt); }, nullptr,
         "600 end"},
        {"still launching", [](auto& r) { return r.waitUntilLaunched("editor"); },
         [](FakeDeckDesktop& d) {
             // An entry for the app is not enough to end the wait: while it is still launching,
             // the wait goes on to its deadline.
             d.applications->apps["editor"] = {{5, false}};
         },
         "600 end"},
    };
    for (const auto& c : cases) {
        DeckPressHarness h;
        if (c.setup) c.setup(h.desktop);
        const auto lines = h.run(c.wait(h.runner));
        // Only the first line is compared. For a wait that logs nothing this is the end line
        // itself, so any unexpected action would take its place and fail the case.
        EXPECT_EQ(lines.front(), c.end) << c.name;
    }
}

// A cancelled task drops its pauses and goes on: every app is still opened, back to back.
TEST(DeckOperationRunner, CancelledLaunchOpensTheRestWithoutPauses) {
    DeckPressHarness h;
    auto probe = h.vt.probe(h.runner.perform(operation(Kind::launchApps, {}, {"/a", "/b", "/c"})));
    // Stops inside the pause after /b, which opened at 120 and would hold /c back until 240. The
    // cancel therefore shows as /c opening at 130.
    h.vt.advanceInSteps(std::chrono::milliseconds(130), std::chrono::milliseconds(10));
    probe->cancel();
    h.vt.runUntilIdle();
    // Cancelling must not surface as an error: the task swallows it and finishes normally.
    EXPECT_TRUE(probe->succeeded());
    EXPECT_EQ(h.desktop.journal.lines, (Lines{"0 open /a", "120 open /b", "130 open /c"}));
}

// Cancelled before it first runs, a press still runs whole and returns normally.
TEST(DeckOperationRunner, PressCancelledBeforeItStartsStillRuns) {
    DeckPressHarness h;
    h.desktop.actions->overview = true;
    // Nothing runs between this spawn and the cancel, so the request is already waiting when the
    // press takes its first step.
    auto probe = spawnProbe(h.vt.io, h.runner.openApplication("/apps/a.desktop"));
    probe->cancel();
    h.vt.runUntilIdle();
    EXPECT_TRUE(probe->succeeded());
    // The 160 ms pause after the shortcut is dropped, so both lines carry 0, but their order still
    // holds. There is no end line because the task was not started through the harness's run.
    EXPECT_EQ(h.desktop.journal.lines, (Lines{"0 shortcut 32", "0 open /apps/a.desktop"}));
}

} // namespace
} // namespace velto::test
