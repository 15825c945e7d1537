// The session ending under the program on an X11 desktop: its session bus killed (as at a logout, or a bus
// that crashed), and a quit while the phone holds a drag. The program stops in its own order, says why, saves
// what it keeps, and leaves no button down on the X server.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/RelayedDisplay.h"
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

// The titles of the mapped top-level windows on `displayName`.
bool windowShown(const std::string& displayName, const std::string& title) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return false;
    bool shown = false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !shown; ++i) {
            XWindowAttributes attributes{};
            char* name = nullptr;
            shown = XGetWindowAttributes(display, children[i], &attributes) &&
                    attributes.map_state == IsViewable && XFetchName(display, children[i], &name) && name &&
                    title == name;
            if (name) XFree(name);
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return shown;
}

// The display lost while Qt Quick's render thread draws the panel (the pairing window animating): the
// server's answers are held back until the render thread waits in its swap and the GUI thread waits on it,
// and then the server goes, so that the render thread meets the loss first. And the display lost right after
// the start, while the first frames are drawn. Velto ends in order whichever thread met it: at a logout (the
// bus going with the display, or shortly after) with status 0 and the session's line last; where the display
// alone went, with status 1; never by the stop's deadline.
TEST_F(SessionEndTest, ADisplayLostWhileTheRenderThreadDrawsEndsVeltoInOrder) {
    using namespace std::chrono_literals;
    openGL_ = true;
    struct Case {
        const char* name;
        // Whether the render thread is left waiting on the server before it goes.
        bool held;
        // When the session bus goes after the display; never when none.
        std::optional<std::chrono::milliseconds> busAfter;
        int status;
    };
    const Case cases[] = {
        {"the display alone", true, std::nullopt, 1},
        {"a logout, the bus with the display", true, 0ms, 0},
        {"a logout, the bus shortly after the display", true, 400ms, 0},
        {"the display alone, right after the start", false, std::nullopt, 1},
        {"a logout right after the start", false, 0ms, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::XvfbServer real;
        if (!real.isRunning()) GTEST_SKIP() << real.failure();
        test::RelayedDisplay display(real.displayName(), test::RelayedDisplay::Hold::whenAsked);
        ASSERT_FALSE(display.displayName().empty()) << "no display number was free";
        test::PrivateDBus bus;
        ASSERT_TRUE(bus.isRunning()) << bus.failure();
        display_ = display.displayName();
        ASSERT_NO_FATAL_FAILURE(startMac(bus.address(), {"--open-pairing-window"}));
        if (c.held) {
            ASSERT_TRUE(
                test::spinUntil([&] { return windowShown(display_, "Velto"); }, test::kProgramStartMs))
                << "the panel never showed";
            display.hold();
            ASSERT_TRUE(test::spinUntil([&] { return display.holding(); }, 10000)) << "nothing was drawn";
            // A frame's swap waits for the server; the next frame's sync waits for the swap.
            test::spin(500);
        }
        display.cut();
        if (c.busAfter) {
            std::this_thread::sleep_for(*c.busAfter);
            ::kill(bus.pid(), SIGKILL);
        }
        const bool ended = waitForEnd();
        ASSERT_TRUE(ended) << "still running 30 s after the display went";
        const std::string errors = mac_.readAllStandardError().toStdString();
        EXPECT_EQ(mac_.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(mac_.exitCode(), c.status) << errors;
        for (const char* fault : {"did not end in time", "terminate called", "Sanitizer", "runtime error"})
            EXPECT_EQ(errors.find(fault), std::string::npos) << errors;
        // The script files go with the last save.
        EXPECT_FALSE(std::filesystem::exists(ready()));
        const bool sessionLine = lastLine().ends_with(" - the session is ending, so Velto stops");
        EXPECT_EQ(sessionLine, c.busAfter.has_value()) << macLog();
    }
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

} // namespace
} // namespace velto
