/*
 * Checks what the keys for screenshots, recordings, the camera, display sleep and the session lock
 * set in motion, with fakes in place of the real desktop. DesktopSystemTools is built from an app
 * opener, a process launcher, two hooks, a program finder and an optional DesktopCapture; Started
 * plays the first two and keeps one list of what was started. In the later tests DesktopCapture
 * talks over a test bus to a portal backend or to FakeShellRecorder, and a recording the desktop
 * refuses falls back to an installed tool. Bus traffic runs on other threads, hence the locks and
 * the polling with eventually().
 */
#include "platform/linux/apps/DesktopSystemTools.h"

#include "tests/platform/linux/apps/XdgTree.h"
#include "tests/support/FakeDeckDesktop.h"
#include "tests/support/PortalTestBackend.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <thread>

namespace velto {
namespace {

// Writes what the tools start into one list.
struct Started final : test::QuietAppOpener, ProcessLauncher {
    std::vector<std::string> lines;
    // No failure is the answer, so the tools take the app as opened.
    Failure openApplication(const std::string& path) override {
        lines.push_back("open " + path);
        return std::nullopt;
    }
    // The recorder's fallback starts its tool from the bus's thread.
    void launch(const std::string& executable, const std::vector<std::string>& arguments) override {
        std::string line = "run " + executable;
        for (const auto& a : arguments)
            line += " " + a;
        // The line is put together before the lock is taken, so the mutex guards just the list.
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    // Returns a copy made under the lock, so the caller can compare it while the bus's thread may
    // still add lines.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    bool isExecutableFile(const std::string&) override { return false; }
};

TEST(DesktopSystemToolsTest, StartsTheInstalledToolOrNothing) {
    struct Case {
        std::vector<std::string> installed;
        // A std::function that returns void drops the result of what it calls, so member functions
        // with different return types fit into one table.
        std::function<void(DesktopSystemTools&)> press;
        std::vector<std::string> started;
    };
    // The tools' own preference decides, not the order in which programs are listed: spectacle
    // wins over flameshot and kooha over peek. With gnome-screenshot alone the recording key
    // starts nothing, as that program is not taken for a recorder.
    const Case cases[] = {
        {{"flameshot", "spectacle"}, &DesktopSystemTools::screenshot, {"run /bin/spectacle --region"}},
        {{"flameshot"}, &DesktopSystemTools::screenshot, {"run /bin/flameshot gui"}},
        {{}, &DesktopSystemTools::screenshot, {}},
        {{"peek", "kooha"}, &DesktopSystemTools::screenRecording, {"run /bin/kooha"}},
        {{"gnome-screenshot"}, &DesktopSystemTools::screenRecording, {}},
        {{},
         &DesktopSystemTools::cameraPreview,
         {"open " + test::at("sys2/applications/org.example.Camera.desktop")}},
        {{}, &DesktopSystemTools::sleepDisplays, {"displays off"}},
        {{}, &DesktopSystemTools::lockScreen, {"lock"}},
    };
    for (const auto& c : cases) {
        // A new list per case. The same object serves as opener and launcher, and the hooks write
        // to it too, so one comparison also catches anything started by mistake.
        auto started = std::make_shared<Started>();
        DesktopSystemTools tools({started, started,
                                  [&] {
                                      started->lines.push_back("displays off");
                                      return true;
                                  },
                                  [&] {
                                      started->lines.push_back("lock");
                                      return std::optional<std::string>();
                                  },
                                  [&](const std::string& name) {
                                      const bool there = std::find(c.installed.begin(), c.installed.end(),
                                                                   name) != c.installed.end();
                                      // An empty path means that the program is not installed;
                                      // "flameshot" is found as "/bin/flameshot".
                                      return there ? "/bin/" + name : std::string();
                                  },
                                  nullptr});
        c.press(tools);
        EXPECT_EQ(started->lines, c.started);
    }
    // A desktop without a display sleep or a session lock says so.
    DesktopSystemTools none({});
    // Both hooks are empty here. Calling an empty std::function throws std::bad_function_call, so
    // the tools must test for a hook before using it.
    EXPECT_FALSE(none.sleepDisplays());
    EXPECT_EQ(none.lockScreen(), "this desktop has no session lock");
    // A desktop with nothing to take a screenshot or a recording with says so.
    DesktopSystemTools bare({std::make_shared<Started>(),
                             std::make_shared<Started>(),
                             {},
                             {},
                             [](const std::string&) { return std::string(); },
                             nullptr});
    EXPECT_FALSE(bare.screenshot());
    // The recording key returns a text for success as well as for failure, whereas cameraPreview()
    // below returns a text just when something went wrong.
    EXPECT_EQ(bare.screenRecording(), "this desktop has no screen recorder");
    EXPECT_EQ(bare.cameraPreview(), std::nullopt) << "the test tree has a camera app";
    // What the editor marks: the recording key with nothing to record with; the camera key has its app.
    using Kind = DeckOperation::Kind;
    EXPECT_EQ(bare.missing(Kind::screenRecording), "no screen recorder is installed");
    EXPECT_EQ(bare.missing(Kind::cameraPreview), std::nullopt);
    // The screenshot key gets no mark, even though the press above returned false.
    EXPECT_EQ(bare.missing(Kind::screenshot), std::nullopt);
}

// Polls for up to 400 × 25 ms = 10 s. The predicate runs once more for the return value, even
// after it has held, so it must be repeatable and free of side effects.
template <typename Predicate> bool eventually(Predicate done) {
    for (int i = 0; i < 400 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return done();
}

// GNOME Shell's screencast service: records the calls, and refuses them when told, as GNOME does for callers
// it does not know.
struct FakeShellRecorder {
    explicit FakeShellRecorder(const std::string& bus) {
        connection = sdbus::createSessionBusConnectionWithAddress(bus);
        // The name is claimed before the methods exist, but calls are not handled until the event
        // loop starts at the end of the constructor, when registration is complete.
        connection->requestName(DesktopCapture::kShellScreencast);
        object = sdbus::createObject(*connection, "/org/gnome/Shell/Screencast");
        object->registerMethod("Screencast")
            .onInterface(DesktopCapture::kShellScreencast)
            .implementedAs([this](std::string, std::map<std::string, sdbus::Variant>) {
                // Recorded before the refusal, so denied calls show up in calls() too. A denial is
                // tested first and wins when both flags are set.
                record("Screencast");
                if (deny) throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "Not allowed");
                // The tuple becomes two reply values: whether recording began, and the file name.
                return std::make_tuple(!refuse.load(), std::string("/tmp/cast.webm"));
            });
        object->registerMethod("StopScreencast")
            .onInterface(DesktopCapture::kShellScreencast)
            .implementedAs([this] {
                record("StopScreencast");
                return true;
            });
        object->finishRegistration();
        connection->enterEventLoopAsync();
    }
    // Handlers run on the loop's thread and use mutex and received. Those are declared after
    // connection and so destroyed before it; the loop has to stop first.
    ~FakeShellRecorder() { connection->leaveEventLoop(); }
    void record(std::string call) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(call));
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return received;
    }
    // Declared before object, so that the object, which was created on this connection, is
    // destroyed first.
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IObject> object;
    std::mutex mutex;
    std::vector<std::string> received;
    // Answers no, as for a recording it cannot start.
    std::atomic<bool> refuse{false};
    // Denies access, as GNOME 41 and later do for callers other than their own.
    std::atomic<bool> deny{false};
};

TEST(DesktopSystemToolsTest, TheDesktopsOwnScreenshotGoesToTheClipboard) {
    test::PortalTestDesktop desktop;
    if (!desktop.failure().empty()) GTEST_SKIP() << desktop.failure();
    test::ScopedTemporaryDirectory folder;
    // The spaces matter: the portal answers with a file URI, where a space is written %20, while
    // the clipboard callback must get the plain path.
    const auto picture = (folder.path() / "Screenshot from now.png").string();
    std::ofstream(picture) << "png";
    desktop.backend().setScreenshotFile(picture);

    std::mutex mutex;
    std::vector<std::string> clipboard;
    DesktopCapture::Options options;
    options.connection.busAddress = desktop.busAddress();
    // Runs outside the test's own flow, hence the lock. The mutex and the list are declared before
    // the capture and so outlive it.
    options.toClipboard = [&](const std::string& path) {
        std::lock_guard lock(mutex);
        clipboard.push_back(path);
    };
    auto capture = std::make_shared<DesktopCapture>(options);
    // What the desktop offers becomes known some time after construction, so the press has to wait
    // for it.
    ASSERT_TRUE(eventually([&] { return capture->offersScreenshot(); })) << desktop.frontendLog();
    auto started = std::make_shared<Started>();
    DesktopSystemTools tools(
        {started, started, {}, {}, [](const std::string& name) { return "/bin/" + name; }, capture});

    // The portal's interactive screenshot, not an installed tool; its picture, not a dialog, is the result.
    EXPECT_TRUE(tools.screenshot());
    ASSERT_TRUE(desktop.backend().waitForCall("Screenshot"));
    const auto call = desktop.backend().calls("Screenshot").at(0);
    EXPECT_TRUE(call.options.at("interactive").get<bool>());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !clipboard.empty();
    }));
    EXPECT_EQ(clipboard, std::vector<std::string>{picture});
    // A screenshot the user cancels leaves the clipboard alone.
    desktop.backend().setScreenshotFile("");
    EXPECT_TRUE(tools.screenshot());
    ASSERT_TRUE(eventually([&] { return desktop.backend().calls("Screenshot").size() == 2; }));
    // Nothing signals that a copy did not happen, so a wrong one gets 200 ms to arrive before the
    // count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(clipboard.size(), 1u);
}

// Each press says what became of it, and the next press goes by what really runs.
TEST(DesktopSystemToolsTest, TheDesktopsRecorderStartsAndStopsAndARefusalLeavesItToTheTool) {
    test::PortalTestDesktop desktop;
    if (!desktop.failure().empty()) GTEST_SKIP() << desktop.failure();
    // Needs the test desktop's bus, and takes its name on it before the capture below looks for a
    // recorder.
    FakeShellRecorder shell(desktop.busAddress());
    DesktopCapture::Options options;
    options.connection.busAddress = desktop.busAddress();
    auto capture = std::make_shared<DesktopCapture>(options);
    ASSERT_TRUE(eventually([&] { return capture->offersRecording(); })) << desktop.frontendLog();
    auto started = std::make_shared<Started>();
    DesktopSystemTools withTool(
        {started, started, {}, {}, [](const std::string& name) { return "/bin/" + name; }, capture});
    // Shares the capture with withTool, so a recording or a denial met through one is known to the
    // other.
    DesktopSystemTools withoutTool(
        {started, started, {}, {}, [](const std::string&) { return ""; }, capture});
    const std::string denied = " (org.freedesktop.DBus.Error.AccessDenied: Not allowed)";
    // The desktop's recorder is enough for the editor not to mark the key, until it denies us for good.
    EXPECT_EQ(withoutTool.missing(DeckOperation::Kind::screenRecording), std::nullopt);

    struct Press {
        // Runs just before the press. The flags it sets stay set for the rows that follow.
        std::function<void()> before;
        DesktopSystemTools& tools;
        std::string outcome;
        std::vector<std::string> shellCalls;
    };
    // The rows are one sequence and cannot be reordered, since each press starts from the state
    // the earlier ones left. Six of the eight reach the shell: a start, a stop and four refused
    // starts. The last two do not, because the denial has ended the asking.
    const Press presses[] = {
        {nullptr, withTool, "screen recording started", {"Screencast"}},
        {nullptr, withTool, "screen recording stopped", {"StopScreencast"}},
        // It answers no: nothing records, so the next press asks it to start again, not to stop.
        {[&] { shell.refuse = true; },
         withTool,
         "the desktop's recorder refused, so kooha was opened",
         {"Screencast"}},
        {nullptr, withTool, "the desktop's recorder refused, so kooha was opened", {"Screencast"}},
        {nullptr,
         withoutTool,
         "the desktop's recorder refused, and no screen recording tool is installed",
         {"Screencast"}},
        // It denies us for good: it is not asked again.
        {[&] { shell.deny = true; },
         withoutTool,
         "the desktop's recorder refused" + denied + ", and no screen recording tool is installed",
         {"Screencast"}},
        {nullptr, withoutTool, "this desktop has no screen recorder", {}},
        {nullptr, withTool, "kooha was opened to record the screen", {}},
    };
    std::vector<std::string> calls;
    for (const auto& press : presses) {
        if (press.before) press.before();
        EXPECT_EQ(press.tools.screenRecording(), press.outcome);
        calls.insert(calls.end(), press.shellCalls.begin(), press.shellCalls.end());
        // Compares the whole history, so an extra call fails as well as a missing one. No polling
        // is needed: the outcome already depends on the recorder's answer, so the call was
        // recorded before the press returned.
        EXPECT_EQ(shell.calls(), calls) << press.outcome;
    }
    // Three launches: the two refusals met with a tool installed, and the last press after the
    // denial. The working recorder started none.
    EXPECT_EQ(started->seen(), std::vector<std::string>(3, "run /bin/kooha"));
    // The same question had no complaint before the presses; after the denial an installed tool
    // alone keeps the key unmarked.
    EXPECT_EQ(withoutTool.missing(DeckOperation::Kind::screenRecording), "no screen recorder is installed");
    EXPECT_EQ(withTool.missing(DeckOperation::Kind::screenRecording), std::nullopt);
}

} // namespace
} // namespace velto
