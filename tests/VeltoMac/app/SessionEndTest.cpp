// The session ending under the program on an X11 desktop: its session bus killed (as at a logout, or a bus
// that crashed), and a quit while the phone holds a drag. The program stops in its own order, says why, saves
// what it keeps, and leaves no button down on the X server.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/RelayedDisplay.h"
#include "tests/VeltoMac/app/WestonSession.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/XvfbServer.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>
// Last: Xlib's macros would reach into the headers above.
#include <X11/Xlib.h>

namespace velto {
namespace {

// The buttons the X server holds down; none when it cannot be asked.
std::optional<unsigned> heldButtons(const std::string& displayName = test::appDisplay()) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return std::nullopt;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    const bool read =
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
    XCloseDisplay(display);
    if (!read) return std::nullopt;
    return mask & (Button1Mask | Button2Mask | Button3Mask);
}

class SessionEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELTO_REQUIRE_DISPLAY();
        if (!bus_.isRunning()) GTEST_SKIP() << bus_.failure();
        std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all);
        std::ofstream(folder_.path() / "lsan.supp") << test::kQtLeakSuppressions;
    }
    void TearDown() override {
        for (QProcess* process : {&mac_, &phone_}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->kill();
            process->waitForFinished(30000);
        }
    }

    QProcessEnvironment environment(const std::string& busAddress) const {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(busAddress));
        if (!display_.empty()) env.insert("DISPLAY", QString::fromStdString(display_));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder_.path().string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((folder_.path() / "config").string()));
        env.insert("LSAN_OPTIONS",
                   QString::fromStdString("suppressions=" + (folder_.path() / "lsan.supp").string()));
        if (openGL_) test::drawWithOpenGL(env);
        if (adjust_) adjust_(env);
        return env;
    }
    // velto-mac on `busAddress` with its state in the test's folder and its hub log printed; listening once
    // this returns.
    void startMac(const std::string& busAddress, QStringList more = {}) {
        log_.clear();
        std::filesystem::remove(ready());
        mac_.setProcessEnvironment(environment(busAddress));
        mac_.start(VELTO_APP_PROGRAM,
                   QStringList{"--state-dir", QString::fromStdString(state().string()), "--ready-file",
                               QString::fromStdString(ready().string()), "--print-log"} +
                       more);
        ASSERT_TRUE(mac_.waitForStarted(10000));
        ASSERT_TRUE(test::waitForReadyFile(mac_, ready())) << mac_.readAllStandardError().toStdString();
    }
    // Runs velto-phone to its end.
    void phone(const QStringList& arguments) {
        QProcess phone;
        phone.setProcessEnvironment(environment(bus_.address()));
        phone.start(VELTO_PHONE_PROGRAM, arguments);
        ASSERT_TRUE(phone.waitForFinished(60000)) << arguments.join(' ').toStdString();
        EXPECT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
    }
    // Pairs velto-phone with the program, which was started with a pairing window open.
    void pair() {
        const auto code = folder_.path() / "code";
        ASSERT_TRUE(test::spinUntil([&] { return std::filesystem::exists(code); }, 30000));
        auto values = test::readyValues(ready());
        std::filesystem::remove(ready());
        phone({"pair", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
               "--desktop-id", QString::fromStdString(values["device-id"]), "--code-file",
               QString::fromStdString(code.string()), "--key-file", QString::fromStdString(key().string())});
        // The listener comes back with the phone's key.
        ASSERT_TRUE(test::waitForReadyFile(mac_, ready()));
    }
    // velto-phone streams `script` to the program until it is killed.
    void stream(const QString& script, const QStringList& more = {}) {
        const auto values = test::readyValues(ready());
        phone_.setProcessEnvironment(environment(bus_.address()));
        phone_.start(VELTO_PHONE_PROGRAM,
                     QStringList{"stream", "--host", "127.0.0.1", "--port",
                                 QString::fromStdString(values.at("control-port")), "--key-file",
                                 QString::fromStdString(key().string()), "--script", script} +
                         more);
    }
    // Waits (bounded) for the program to end; its hub log, the rest of it gathered.
    bool waitForEnd() {
        const bool ended = mac_.waitForFinished(30000);
        macLog();
        return ended;
    }
    std::string macLog() {
        log_ += mac_.readAllStandardOutput().toStdString();
        return log_;
    }
    std::string lastLine() {
        const std::string log = macLog();
        const auto end = log.find_last_not_of('\n');
        if (end == std::string::npos) return {};
        const auto start = log.rfind('\n', end);
        return log.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
    }
    void expectOrderlyEnd(const std::string& errors) {
        EXPECT_EQ(mac_.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(mac_.exitCode(), 0) << errors;
        for (const char* fault : {"terminate called", "Sanitizer", "runtime error"})
            EXPECT_EQ(errors.find(fault), std::string::npos) << errors;
        // The script files go with the last save.
        EXPECT_FALSE(std::filesystem::exists(ready()));
    }

    std::filesystem::path state() const { return folder_.path() / "state"; }
    std::filesystem::path ready() const { return folder_.path() / "ready"; }
    std::filesystem::path key() const { return folder_.path() / "phone.key"; }

    test::ScopedTemporaryDirectory folder_;
    test::PrivateDBus bus_;
    QProcess mac_;
    QProcess phone_;
    std::string log_;
    // The program's display when not the test program's own.
    std::string display_;
    // Whether the program draws with OpenGL, on a render thread of Qt Quick's, as on a desktop.
    bool openGL_ = false;
    // Changes the program's environment last.
    std::function<void(QProcessEnvironment&)> adjust_;
};

// The session bus goes away (killed, as a logout or a crash takes it) just after a phone was paired: the
// program stops in its own order within its bound rather than aborting, with status 0 as the session is
// ending, its last hub log line saying why, and the pairing kept: the next start, on a new bus, knows the
// phone.
TEST_F(SessionEndTest, TheSessionBusGoingAwayStopsVeltoInOrderAndKeepsWhatItHas) {
    ASSERT_NO_FATAL_FAILURE(
        startMac(bus_.address(), {"--open-pairing-window", "--pairing-code-file",
                                  QString::fromStdString((folder_.path() / "code").string())}));
    ASSERT_NO_FATAL_FAILURE(pair());
    ::kill(bus_.pid(), SIGKILL);
    ASSERT_TRUE(waitForEnd()) << "still running 30 s after its session bus went";
    const std::string errors = mac_.readAllStandardError().toStdString();
    expectOrderlyEnd(errors);
    // After its time stamp.
    EXPECT_NE(lastLine().find("  session bus: the session bus went away ("), std::string::npos) << macLog();
    EXPECT_TRUE(lastLine().ends_with(") - the session is ending, so Velto stops")) << macLog();
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "code"));

    test::PrivateDBus next;
    ASSERT_TRUE(next.isRunning()) << next.failure();
    ASSERT_NO_FATAL_FAILURE(startMac(next.address()));
    EXPECT_TRUE(test::spinUntil(
        [&] { return macLog().find("starting with 1 paired device(s)") != std::string::npos; }, 30000))
        << macLog();
}

// A quit while the phone holds a drag: by SIGTERM, and by the session bus going away. The X server has the
// button released once the program has ended.
TEST_F(SessionEndTest, AQuitMidDragLeavesNoButtonDownOnTheXServer) {
    struct Case {
        const char* name;
        std::function<void(QProcess& mac, test::PrivateDBus& bus)> stop;
    };
    const Case cases[] = {
        {"SIGTERM", [](QProcess& mac, test::PrivateDBus&) { mac.terminate(); }},
        {"the session bus goes", [](QProcess&, test::PrivateDBus& bus) { ::kill(bus.pid(), SIGKILL); }},
    };
    ASSERT_NO_FATAL_FAILURE(
        startMac(bus_.address(), {"--open-pairing-window", "--pairing-code-file",
                                  QString::fromStdString((folder_.path() / "code").string())}));
    ASSERT_NO_FATAL_FAILURE(pair());
    // The bus goes last: it is the test's only one.
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!std::exchange(first, false)) ASSERT_NO_FATAL_FAILURE(startMac(bus_.address()));
        ASSERT_EQ(heldButtons(), std::optional<unsigned>(0));
        ASSERT_NO_FATAL_FAILURE(stream("hold"));
        ASSERT_TRUE(test::spinUntil([] { return heldButtons().value_or(0) & Button1Mask; }, 30000))
            << "the drag never pressed the button\n"
            << macLog();
        c.stop(mac_, bus_);
        ASSERT_TRUE(waitForEnd()) << "still running 30 s after the stop";
        expectOrderlyEnd(mac_.readAllStandardError().toStdString());
        EXPECT_EQ(heldButtons(), std::optional<unsigned>(0)) << "the button stays down";
        phone_.kill();
        phone_.waitForFinished(10000);
    }
}

// Whether a window titled `title` is shown on `displayName`, at the top or in a window manager's frame.
bool windowShown(const std::string& displayName, const std::string& title) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return false;
    bool shown = false;
    std::vector<Window> windows{DefaultRootWindow(display)};
    for (size_t at = 0; at < windows.size() && !shown && at < 10000; ++at) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, windows[at], &root, &parent, &children, &count)) continue;
        for (unsigned i = 0; i < count && !shown; ++i) {
            XWindowAttributes attributes{};
            char* name = nullptr;
            shown = XGetWindowAttributes(display, children[i], &attributes) &&
                    attributes.map_state == IsViewable && XFetchName(display, children[i], &name) && name &&
                    title == name;
            if (name) XFree(name);
            windows.push_back(children[i]);
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return shown;
}

// A logout: the session bus and the X server end together, whichever goes first, in the states a user
// leaves Velto in. The program stops in order as the session ends: status 0, what it keeps saved (the
// script files go with the last save), the hub log's last line saying the session ended, and nothing said
// after it.
TEST_F(SessionEndTest, ALogoutEndsVeltoInOrderWhateverItIsDoing) {
    struct Case {
        const char* name;
        QStringList arguments;
        // Brings the program into the state; the phone is paired.
        std::function<void()> enter;
        bool displayFirst;
        // Between the first's end and the second's: a logout ends both, though not at one instant.
        std::chrono::milliseconds gap{0};
    };
    const auto streaming = [this] {
        stream("tour", {"--seconds", "60"});
        ASSERT_TRUE(
            test::spinUntil([&] { return macLog().find("session: sync #2,") != std::string::npos; }, 30000))
            << macLog();
    };
    const auto midDrag = [this] {
        stream("hold");
        ASSERT_TRUE(test::spinUntil([&] { return heldButtons(display_).value_or(0) & Button1Mask; }, 30000))
            << "the drag never pressed the button\n"
            << macLog();
    };
    const auto panelOpen = [this] {
        ASSERT_TRUE(test::spinUntil([&] { return windowShown(display_, "Velto"); }, test::kProgramStartMs))
            << "the panel never showed";
    };
    const Case cases[] = {
        {"idle, the bus first", {}, [] {}, false},
        {"idle, the display first", {}, [] {}, true},
        {"mid-drag, the bus first", {}, midDrag, false},
        {"mid-drag, the display first", {}, midDrag, true},
        {"streaming, the bus first", {}, streaming, false},
        {"streaming, the display first", {}, streaming, true},
        {"panel open, the bus first", {"--open-pairing-window"}, panelOpen, false},
        {"panel open, the display first", {"--open-pairing-window"}, panelOpen, true},
        {"idle, the bus a moment after the display", {}, [] {}, true, std::chrono::milliseconds(400)},
    };
    {
        // The phone is paired once, on a bus and a display of their own.
        test::XvfbServer display;
        if (!display.isRunning()) GTEST_SKIP() << display.failure();
        display_ = display.displayName();
        ASSERT_NO_FATAL_FAILURE(
            startMac(bus_.address(), {"--open-pairing-window", "--pairing-code-file",
                                      QString::fromStdString((folder_.path() / "code").string())}));
        ASSERT_NO_FATAL_FAILURE(pair());
        mac_.terminate();
        ASSERT_TRUE(waitForEnd());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::XvfbServer display;
        test::PrivateDBus bus;
        ASSERT_TRUE(display.isRunning()) << display.failure();
        ASSERT_TRUE(bus.isRunning()) << bus.failure();
        display_ = display.displayName();
        ASSERT_NO_FATAL_FAILURE(startMac(bus.address(), c.arguments));
        ASSERT_NO_FATAL_FAILURE(c.enter());
        const pid_t first = c.displayFirst ? display.pid() : bus.pid();
        const pid_t second = c.displayFirst ? bus.pid() : display.pid();
        ::kill(first, SIGKILL);
        std::this_thread::sleep_for(c.gap);
        ::kill(second, SIGKILL);
        const bool ended = waitForEnd();
        phone_.kill();
        phone_.waitForFinished(10000);
        ASSERT_TRUE(ended) << "still running 30 s after the session ended";
        expectOrderlyEnd(mac_.readAllStandardError().toStdString());
        EXPECT_NE(lastLine().find("  session bus: "), std::string::npos) << macLog();
        EXPECT_TRUE(lastLine().ends_with(" - the session is ending, so Velto stops")) << macLog();
    }
}

// Velto in a Wayland session with Xwayland (weston's), started as the desktop's launcher, its autostart entry
// or a terminal starts it: with no platform named. It runs on the session's X display (its panel an X11
// window there), and a logout (the compositor and the session bus going) ends it in order, as does the
// compositor going alone, with status 1. Where the user names Wayland it runs there, and the loss of the
// Wayland connection ends it in order too.
TEST_F(SessionEndTest, InAWaylandSessionVeltoRunsOnXwaylandAndEndsInOrderWithTheSession) {
    struct Case {
        const char* name;
        // QT_QPA_PLATFORM; none when not named.
        const char* platform;
        bool logout;
    };
    const Case cases[] = {
        {"no platform named, a logout", nullptr, true},
        {"no platform named, the compositor alone", nullptr, false},
        {"Wayland named, a logout", "wayland", true},
        {"Wayland named, the compositor alone", "wayland", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WestonSession weston(folder_.path());
        if (!weston.failure().empty()) GTEST_SKIP() << weston.failure();
        test::PrivateDBus bus;
        ASSERT_TRUE(bus.isRunning()) << bus.failure();
        display_ = weston.xDisplay();
        // OpenGL through GLX on Xwayland, as on a desktop; Qt's Wayland platform draws as it can.
        openGL_ = !c.platform;
        adjust_ = [&](QProcessEnvironment& env) {
            env.insert("WAYLAND_DISPLAY", QString::fromStdString(weston.socket()));
            env.insert("XDG_SESSION_TYPE", "wayland");
            env.insert("XDG_CURRENT_DESKTOP", "GNOME");
            env.remove("QT_QPA_PLATFORM");
            if (c.platform) env.insert("QT_QPA_PLATFORM", c.platform);
            // The headless compositor has no seat, on which Qt 6.4's Wayland text input faults.
            env.insert("QT_IM_MODULE", "none");
        };
        ASSERT_NO_FATAL_FAILURE(startMac(bus.address(), {"--open-pairing-window"}));
        if (!c.platform) {
            EXPECT_TRUE(
                test::spinUntil([&] { return windowShown(display_, "Velto"); }, test::kProgramStartMs))
                << "the panel is no window on the X display";
        } else {
            // Its panel shows meanwhile.
            test::spin(1000);
        }
        weston.kill();
        if (c.logout) ::kill(bus.pid(), SIGKILL);
        ASSERT_TRUE(waitForEnd()) << "still running 30 s after the compositor went";
        const std::string errors = mac_.readAllStandardError().toStdString();
        EXPECT_EQ(mac_.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(mac_.exitCode(), c.logout ? 0 : 1) << errors;
        for (const char* fault : {"did not end in time", "terminate called", "Sanitizer", "runtime error"})
            EXPECT_EQ(errors.find(fault), std::string::npos) << errors;
        EXPECT_FALSE(std::filesystem::exists(ready()));
        EXPECT_EQ(lastLine().ends_with(" - the session is ending, so Velto stops"), c.logout) << macLog();
    }
}

} // namespace
} // namespace velto
