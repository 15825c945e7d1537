// The session ending under the program on an X11 desktop: its session bus killed (as at a logout, or a bus
// that crashed), and a quit while the phone holds a drag. The program stops in its own order, says why, saves
// what it keeps, and leaves no button down on the X server.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/RelayedDisplay.h"
#include "tests/VeltoMac/app/WestonSession.h"
#include "tests/support/BusStandIn.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledMount.h"
#include "tests/support/XvfbServer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/syscall.h>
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

// A session manager that speaks XSMP (velto-session-manager, through libSM), run for one test: its clients'
// doings are read as lines, its commands written.
class XsmpManager {
public:
    explicit XsmpManager(const QStringList& arguments = {}) {
        process_.start(VELTO_SESSION_MANAGER, arguments);
        if (!process_.waitForStarted(10000) || !process_.waitForReadyRead(10000)) return;
        address_ = process_.readLine().trimmed().toStdString();
    }
    ~XsmpManager() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }
    // SESSION_MANAGER's value; empty when it did not start.
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_t(process_.processId()); }
    void command(const char* line) {
        process_.write(line);
        process_.write("\n");
        process_.waitForBytesWritten(5000);
    }
    // Every line it has said.
    const std::string& said() {
        said_ += process_.readAllStandardOutput().toStdString();
        return said_;
    }
    bool hasSaid(const std::string& part) { return said().find(part) != std::string::npos; }
    std::size_t timesSaid(const std::string& part) {
        std::size_t count = 0;
        for (auto at = said().find(part); at != std::string::npos; at = said_.find(part, at + 1))
            ++count;
        return count;
    }

private:
    QProcess process_;
    std::string address_;
    std::string said_;
};

// A session of a test's own: an X server, a session bus and an XSMP session manager, which the program joins.
struct ManagedSession {
    explicit ManagedSession(const QStringList& managerArguments = {})
        : manager(managerArguments) {}
    // Why it cannot run; empty when it can.
    std::string failure() const {
        if (!display.isRunning()) return display.failure();
        if (!bus.isRunning()) return bus.failure();
        return manager.address().empty() ? "the session manager did not start" : "";
    }
    // The program's environment in the session.
    std::function<void(QProcessEnvironment&)> joining(std::string startupId = {}) const {
        return [address = manager.address(), startupId](QProcessEnvironment& env) {
            env.insert("SESSION_MANAGER", QString::fromStdString(address));
            if (!startupId.empty()) env.insert("DESKTOP_AUTOSTART_ID", QString::fromStdString(startupId));
        };
    }

    test::XvfbServer display;
    test::PrivateDBus bus;
    XsmpManager manager;
};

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
        launchMac(busAddress, more);
        ASSERT_TRUE(mac_.waitForStarted(10000));
        ASSERT_TRUE(test::waitForReadyFile(mac_, ready())) << mac_.readAllStandardError().toStdString();
    }
    // Starts velto-mac as startMac does, without waiting for it.
    void launchMac(const std::string& busAddress, const QStringList& more = {}) {
        log_.clear();
        std::filesystem::remove(ready());
        mac_.setProcessEnvironment(environment(busAddress));
        mac_.start(VELTO_APP_PROGRAM,
                   QStringList{"--state-dir", QString::fromStdString(state().string()), "--ready-file",
                               QString::fromStdString(ready().string()), "--print-log"} +
                       more);
    }
    // The program runs in `session`, joining its manager.
    void enter(const ManagedSession& session, std::string startupId = {}) {
        display_ = session.display.displayName();
        adjust_ = session.joining(std::move(startupId));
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
        const bool ended = mac_.state() == QProcess::NotRunning || mac_.waitForFinished(30000);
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
        for (const char* fault :
             {"terminate called", "Sanitizer", "runtime error", "ICE default IO error handler"})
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

// A logout as the desktop makes it: the session manager (XSMP, as gnome-session, ksmserver and xsm speak it)
// asks every client to save and then to die, and only then do the display and the session bus go. Velto ends
// in order at the manager's word, while its display is still there: status 0, its last line saying the
// session ended, the script files gone with the last save. It asks not to be restarted (it has its own
// autostart entry), and registers with the startup id the session gave it. As at a GNOME logout, the
// compositor may go at once, 3 s before the session bus, or the display alone: that is still the session's
// end, not a display that died. gnome-session asks twice (at its query and at its end), then ends, its
// connection closing at once after its Die or a moment later, while Velto's stop is under way: that is the
// session's end too, never libICE's exit().
TEST_F(SessionEndTest, ALogoutThroughTheSessionManagerEndsVeltoInOrder) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        QStringList arguments;
        // After the manager told Velto to die: the display goes, and the bus this long after it (never where
        // none).
        std::optional<milliseconds> displayThenBus;
        std::optional<milliseconds> busAfter;
        QStringList managerArguments;
    };
    const QStringList gnome{"--gnome-session", "0"};
    const QStringList gnomeAMomentLater{"--gnome-session", "100"};
    const Case cases[] = {
        {"idle, the display and bus stay", {}, std::nullopt, std::nullopt, {}},
        {"panel open, the display and bus stay", {"--open-pairing-window"}, std::nullopt, std::nullopt, {}},
        {"idle, the compositor at once and the bus 3 s later", {}, milliseconds(0), milliseconds(3000), {}},
        {"panel open, the compositor at once and the bus 3 s later",
         {"--open-pairing-window"},
         milliseconds(0),
         milliseconds(3000),
         {}},
        {"pairing card up, the display alone at once", {"--open-pairing-window"}, milliseconds(0), {}, {}},
        {"gnome-session, idle, its connection closing at once after its Die",
         {},
         std::nullopt,
         std::nullopt,
         gnome},
        {"gnome-session, pairing card up, its connection closing 0.1 s after its Die",
         {"--open-pairing-window"},
         std::nullopt,
         std::nullopt,
         gnomeAMomentLater},
        {"gnome-session, idle, the compositor 0.3 s after and the bus 3 s later",
         {},
         milliseconds(300),
         milliseconds(3000),
         gnome},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagedSession session(c.managerArguments);
        ASSERT_EQ(session.failure(), "");
        auto& display = session.display;
        auto& bus = session.bus;
        auto& manager = session.manager;
        enter(session, "velto-startup-7");
        ASSERT_NO_FATAL_FAILURE(startMac(bus.address(), c.arguments));
        // Velto joined the session as the session had started it and, answering its first SaveYourself,
        // asked not to be restarted.
        ASSERT_TRUE(test::spinUntil([&] { return manager.hasSaid("\nhint "); }, 30000)) << manager.said();
        EXPECT_TRUE(manager.hasSaid(" 3\n")) << "the restart hint is not RestartNever\n" << manager.said();
        EXPECT_TRUE(manager.hasSaid("client velto-startup-7\n")) << manager.said();
        if (c.arguments.contains("--open-pairing-window"))
            ASSERT_TRUE(
                test::spinUntil([&] { return windowShown(display_, "Velto"); }, test::kProgramStartMs))
                << "the panel never showed";
        QElapsedTimer sinceTheWord;
        sinceTheWord.start();
        manager.command("end");
        if (c.displayThenBus) {
            ASSERT_TRUE(test::spinUntil([&] { return manager.hasSaid("\ndie "); }, 30000)) << manager.said();
            std::this_thread::sleep_for(*c.displayThenBus);
            ::kill(display.pid(), SIGKILL);
            if (c.busAfter) {
                test::spinUntil([&] { return mac_.state() == QProcess::NotRunning; },
                                int(c.busAfter->count()));
                ::kill(bus.pid(), SIGKILL);
            }
        }
        ASSERT_TRUE(waitForEnd()) << "still running 30 s after the session manager ended the session";
        std::printf("[ %s ] from the session's end to Velto's: %lld ms\n", c.name,
                    static_cast<long long>(sinceTheWord.elapsed()));
        const std::string errors = mac_.readAllStandardError().toStdString();
        expectOrderlyEnd(errors);
        EXPECT_NE(lastLine().find("  session manager: "), std::string::npos) << macLog();
        EXPECT_TRUE(lastLine().ends_with(" - the session is ending, so Velto stops")) << macLog();
        EXPECT_TRUE(manager.hasSaid("\ndone ")) << "Velto never answered the logout's SaveYourself\n"
                                                << manager.said();
    }
}

// A logout in Velto's first instants, as gnome-session makes it: the manager sends its first SaveYourself as
// Velto registers, and the logout's waits behind it (the protocol lets a client answer only the one it has).
// Velto answers both at once, whatever its start is doing (here too while its state folder, on a home that
// stalls, holds the start up), and ends at the Die that follows: the manager does not wait out its timeout,
// and Velto's end is the session's.
TEST_F(SessionEndTest, ALogoutWhileVeltoStartsIsAnsweredAtOnce) {
    struct Case {
        const char* name;
        QStringList managerArguments;
        bool held;
        // The SaveYourselfs answered: the first, and the logout's.
        std::size_t answers;
    };
    const Case cases[] = {
        {"a manager that stays", {"--reply-timeout", "1"}, false, 2},
        {"gnome-session, which asks twice and ends at its Die",
         {"--reply-timeout", "1", "--gnome-session", "0"},
         false,
         3},
        {"the start held by its state folder", {"--reply-timeout", "1"}, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagedSession session(c.managerArguments);
        ASSERT_EQ(session.failure(), "");
        auto& bus = session.bus;
        auto& manager = session.manager;
        std::optional<test::StalledMount> home;
        if (c.held) {
            std::filesystem::create_directories(folder_.path() / "held-backing");
            home.emplace(folder_.path() / "held-backing", state());
            if (!home->isAvailable()) GTEST_SKIP() << "no FUSE mount can be made here";
            home->stall();
        }
        enter(session);
        launchMac(bus.address());
        ASSERT_TRUE(test::spinUntil([&] { return manager.hasSaid("client "); }, test::kProgramStartMs))
            << manager.said() << mac_.readAllStandardError().toStdString();
        manager.command("end");
        if (home) {
            // Its start goes on once the manager has had its answers, or its timeout.
            test::spinUntil([&] { return manager.hasSaid("\ndie "); }, 10000);
            home->release();
        }
        ASSERT_TRUE(waitForEnd()) << "still running 30 s after the session manager ended the session\n"
                                  << manager.said();
        expectOrderlyEnd(mac_.readAllStandardError().toStdString());
        EXPECT_TRUE(test::spinUntil([&] { return manager.hasSaid("\ndie "); }, 10000)) << manager.said();
        EXPECT_FALSE(manager.hasSaid("timeout ")) << manager.said();
        EXPECT_EQ(manager.timesSaid("done "), c.answers) << manager.said();
        EXPECT_NE(lastLine().find("  session manager: "), std::string::npos) << macLog();
        EXPECT_TRUE(lastLine().ends_with(" - the session is ending, so Velto stops")) << macLog();
    }
}

// The session manager going without its Die: killed, or (as ksmserver does at a logout in Velto's first
// instants) shutting down before it has counted Velto, whose registration it never answered. No library
// ends Velto: it runs on without a manager, and when the session then ends (its display and bus going) that
// is the session's end, in order, with status 0.
TEST_F(SessionEndTest, TheSessionManagerGoingWithoutItsDieLeavesVeltoRunning) {
    struct Case {
        const char* name;
        QStringList managerArguments;
        bool killed;
    };
    const Case cases[] = {
        {"killed while Velto runs", {}, true},
        {"shut down before it counted Velto", {"--hold-registration"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagedSession session(c.managerArguments);
        ASSERT_EQ(session.failure(), "");
        auto& display = session.display;
        auto& bus = session.bus;
        auto& manager = session.manager;
        enter(session);
        launchMac(bus.address());
        if (c.killed) {
            ASSERT_TRUE(test::waitForReadyFile(mac_, ready())) << mac_.readAllStandardError().toStdString();
            ASSERT_TRUE(test::spinUntil([&] { return manager.hasSaid("\nhint "); }, 30000)) << manager.said();
            ::kill(manager.pid(), SIGKILL);
        } else {
            ASSERT_TRUE(
                test::spinUntil([&] { return manager.hasSaid("registering "); }, test::kProgramStartMs))
                << manager.said();
            manager.command("quit");
            ASSERT_TRUE(test::waitForReadyFile(mac_, ready())) << mac_.readAllStandardError().toStdString();
        }
        // Still running a moment after the manager went.
        test::spin(1500);
        ASSERT_EQ(mac_.state(), QProcess::Running) << mac_.readAllStandardError().toStdString();
        ::kill(bus.pid(), SIGKILL);
        ::kill(display.pid(), SIGKILL);
        ASSERT_TRUE(waitForEnd()) << "still running 30 s after the session ended";
        expectOrderlyEnd(mac_.readAllStandardError().toStdString());
        EXPECT_NE(lastLine().find("  session bus: "), std::string::npos) << macLog();
        EXPECT_TRUE(lastLine().ends_with(" - the session is ending, so Velto stops")) << macLog();
    }
}

// A session bus that went as Velto started (its daemon ended and took its socket with it) while the session
// still named it: the display going then is the session's end, with status 0 and the bus's line, not a
// display that died under a running session.
TEST_F(SessionEndTest, ASessionBusThatWentAsVeltoStartedIsTheSessionsEnd) {
    test::XvfbServer display;
    test::PrivateDBus bus;
    ASSERT_TRUE(display.isRunning()) << display.failure();
    ASSERT_TRUE(bus.isRunning()) << bus.failure();
    display_ = display.displayName();
    const std::string socket = bus.address().substr(bus.address().find('=') + 1);
    ::kill(bus.pid(), SIGTERM);
    // The daemon takes its socket with it as it ends; on a machine too busy for it to end in time, its socket
    // goes first, as it would.
    if (!test::spinUntil([&] { return !std::filesystem::exists(socket); }, 10000))
        std::filesystem::remove(socket);
    ASSERT_NO_FATAL_FAILURE(startMac(bus.address()));
    ::kill(display.pid(), SIGKILL);
    ASSERT_TRUE(waitForEnd()) << "still running 30 s after the session ended";
    expectOrderlyEnd(mac_.readAllStandardError().toStdString());
    EXPECT_NE(lastLine().find("  session bus: the session bus went away ("), std::string::npos) << macLog();
}

// A start with no display to open is a start that failed, said as an X client says it (which display and
// why), with status 1: never the session's end, since only a display that answered in this run can go.
TEST_F(SessionEndTest, AStartWithNoDisplayFails) {
    // Display numbers nothing listens on.
    const auto freeFrom = [](int number) {
        while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
            ++number;
        return number;
    };
    const int free = freeFrom(87);
    const std::string unused = ":" + std::to_string(free);
    // An X server that refuses Velto: its authority holds a cookie that Velto's does not.
    const std::string refusingDisplay = ":" + std::to_string(freeFrom(free + 1));
    const auto authority = folder_.path() / "server-authority";
    const auto noCookies = folder_.path() / "no-cookies";
    std::ofstream{noCookies};
    ASSERT_EQ(QProcess::execute("xauth", {"-f", QString::fromStdString(authority.string()), "add",
                                          QString::fromStdString(refusingDisplay), ".",
                                          "00112233445566778899aabbccddeeff"}),
              0);
    QProcess refusing;
    refusing.start("Xvfb", {QString::fromStdString(refusingDisplay), "-auth",
                            QString::fromStdString(authority.string()), "-nolisten", "tcp"});
    ASSERT_TRUE(refusing.waitForStarted(10000));
    ASSERT_TRUE(test::spinUntil(
        [&] { return std::filesystem::exists("/tmp/.X11-unix/X" + refusingDisplay.substr(1)); }, 30000));
    struct Case {
        const char* name;
        std::optional<std::string> display;
        std::optional<const char*> platform;
        std::string said;
    };
    const Case cases[] = {
        {"neither DISPLAY nor WAYLAND_DISPLAY", std::nullopt, std::nullopt,
         "cannot open display: neither DISPLAY nor WAYLAND_DISPLAY names one"},
        {"no X server there", unused, std::nullopt,
         "cannot open display " + unused + ": no X server listens"},
        {"no X server there, X11 named", unused, "xcb",
         "cannot open display " + unused + ": no X server listens"},
        {"an X server that refuses the authority", refusingDisplay, std::nullopt,
         "cannot open display " + refusingDisplay + ": its X server refused the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        adjust_ = [&](QProcessEnvironment& env) {
            env.remove("DISPLAY");
            env.remove("WAYLAND_DISPLAY");
            env.remove("QT_QPA_PLATFORM");
            if (c.display) env.insert("DISPLAY", QString::fromStdString(*c.display));
            if (c.platform) env.insert("QT_QPA_PLATFORM", *c.platform);
            env.insert("XAUTHORITY", QString::fromStdString(noCookies.string()));
        };
        log_.clear();
        mac_.setProcessEnvironment(environment(bus_.address()));
        mac_.start(VELTO_APP_PROGRAM,
                   {"--state-dir", QString::fromStdString(state().string()), "--print-log"});
        ASSERT_TRUE(waitForEnd()) << "still running 30 s after it could not open a display";
        const std::string errors = mac_.readAllStandardError().toStdString();
        EXPECT_EQ(mac_.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(mac_.exitCode(), 1) << errors;
        EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
        EXPECT_EQ((errors + macLog()).find("the session is ending"), std::string::npos) << errors << macLog();
        for (const char* fault : {"Sanitizer", "runtime error"})
            EXPECT_EQ(errors.find(fault), std::string::npos) << errors;
    }
    refusing.kill();
    refusing.waitForFinished(10000);
}

// gnome-session's own client interface, where Velto has no XSMP connection (Qt on Wayland, or no
// SESSION_MANAGER): Velto registers with the manager on the session bus, says yes to the query whether the
// session may end, and ends in order at EndSession.
TEST_F(SessionEndTest, GnomeSessionsClientInterfaceEndsVeltoInOrder) {
    static constexpr const char* kManagerXml = R"(<node><interface name="org.gnome.SessionManager">
          <method name="RegisterClient"><arg type="s" direction="in"/><arg type="s" direction="in"/>
            <arg type="o" direction="out"/></method></interface></node>)";
    static constexpr const char* kClientXml =
        R"(<node><interface name="org.gnome.SessionManager.ClientPrivate">
          <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/>
          </method></interface></node>)";
    static constexpr const char* kClient = "/org/gnome/SessionManager/Client7";
    test::XvfbServer display;
    ASSERT_TRUE(display.isRunning()) << display.failure();
    display_ = display.displayName();
    std::mutex mutex;
    std::vector<std::string> heard;
    const auto hear = [&](std::string what) {
        std::lock_guard lock(mutex);
        heard.push_back(std::move(what));
    };
    const auto wasHeard = [&](const std::string& what) {
        std::lock_guard lock(mutex);
        return std::find(heard.begin(), heard.end(), what) != heard.end();
    };
    test::BusStandIn manager(
        bus_.address(), "org.gnome.SessionManager", "/org/gnome/SessionManager", kManagerXml,
        [&](const char*, const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
            const char* app = "";
            const char* startup = "";
            g_variant_get(parameters, "(&s&s)", &app, &startup);
            hear(std::string(method) + " " + app);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kClient));
        });
    ASSERT_TRUE(manager.running());
    // The client's own object, on the manager's connection: where Velto answers.
    const auto told = std::make_unique<std::function<void(std::string)>>(hear);
    manager.invoke([&manager, told = told.get()] {
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                gboolean ok = FALSE;
                const char* reason = "";
                g_variant_get(parameters, "(b&s)", &ok, &reason);
                (*static_cast<std::function<void(std::string)>*>(data))(std::string(method) +
                                                                        (ok ? " yes" : " no"));
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kClientXml, nullptr);
        g_dbus_connection_register_object(manager.connection(), kClient, node->interfaces[0], &vtable, told,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(node);
    });
    adjust_ = [](QProcessEnvironment& env) { env.remove("SESSION_MANAGER"); };
    ASSERT_NO_FATAL_FAILURE(startMac(bus_.address()));
    ASSERT_TRUE(test::spinUntil([&] { return wasHeard("RegisterClient velto-mac"); }, 30000))
        << "Velto did not register with gnome-session";
    const auto signal = [&](const char* name) {
        manager.invoke([&manager, name] {
            g_dbus_connection_emit_signal(
                manager.connection(), nullptr, kClient, "org.gnome.SessionManager.ClientPrivate", name,
                g_strcmp0(name, "Stop") == 0 ? nullptr : g_variant_new("(u)", 0u), nullptr);
        });
    };
    // Until Velto, which follows the client's signals once registered, answers.
    for (int i = 0; i < 60 && !wasHeard("EndSessionResponse yes"); ++i) {
        signal("QueryEndSession");
        test::spinUntil([&] { return wasHeard("EndSessionResponse yes"); }, 500);
    }
    ASSERT_TRUE(wasHeard("EndSessionResponse yes")) << "Velto did not answer the query";
    ASSERT_EQ(mac_.state(), QProcess::Running) << "a query alone ended Velto";
    {
        std::lock_guard lock(mutex);
        heard.clear();
    }
    QElapsedTimer sinceTheWord;
    sinceTheWord.start();
    signal("EndSession");
    ASSERT_TRUE(waitForEnd()) << "still running 30 s after gnome-session ended the session";
    std::printf("[ gnome-session ] from EndSession to Velto's end: %lld ms\n",
                static_cast<long long>(sinceTheWord.elapsed()));
    EXPECT_TRUE(wasHeard("EndSessionResponse yes"));
    expectOrderlyEnd(mac_.readAllStandardError().toStdString());
    EXPECT_NE(lastLine().find("  session manager: gnome-session ended the session"), std::string::npos)
        << macLog();
}

// A crash still crashes: a SIGSEGV that is no fault of the GL driver, sent to a healthy Velto or raised on
// its GUI thread (where the hub runs) after its display went, reaches the default action or the sanitizer's
// report, rather than being taken for the display's loss and ending quietly.
TEST_F(SessionEndTest, AFaultOutsideTheGraphicsDriverStillCrashes) {
    struct Case {
        const char* name;
        bool displayFirst;
    };
    const Case cases[] = {
        {"a healthy Velto", false},
        {"0.3 s after the display went", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::XvfbServer display;
        ASSERT_TRUE(display.isRunning()) << display.failure();
        display_ = display.displayName();
        // No core file of a test's own making.
        adjust_ = [](QProcessEnvironment& env) {
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":disable_coredump=1:abort_on_error=0");
        };
        ASSERT_NO_FATAL_FAILURE(startMac(bus_.address(), {"--open-pairing-window"}));
        ASSERT_TRUE(test::spinUntil([&] { return windowShown(display_, "Velto"); }, test::kProgramStartMs));
        const pid_t pid = pid_t(mac_.processId());
        if (c.displayFirst) {
            ::kill(display.pid(), SIGKILL);
            test::spin(300);
            ASSERT_EQ(mac_.state(), QProcess::Running) << "ended before the fault could be raised";
        }
        // On the GUI thread, whose id is the process's.
        ASSERT_EQ(::syscall(SYS_tgkill, pid, pid, SIGSEGV), 0);
        ASSERT_TRUE(waitForEnd()) << "still running 30 s after the fault";
        const std::string errors = mac_.readAllStandardError().toStdString();
        const bool crashed = mac_.exitStatus() == QProcess::CrashExit;
        const bool reported = errors.find("Sanitizer: SEGV") != std::string::npos ||
                              errors.find("Sanitizer:DEADLYSIGNAL") != std::string::npos;
        EXPECT_TRUE(crashed || reported) << "status " << mac_.exitCode() << "\n" << errors << macLog();
    }
}

// A session bus found the way libdbus and GIO find it when neither DBUS_SESSION_BUS_ADDRESS nor a user bus in
// $XDG_RUNTIME_DIR names one: through the X display (a bare startx session, a window manager started without
// dbus-launch), where dbus-launch's autolaunch keeps it. Velto takes it for the session's bus: it starts and
// shows its panel, and the bus going away later is the session's end.
TEST_F(SessionEndTest, ASessionBusFoundThroughTheXDisplayIsTheSessions) {
    std::string machineId;
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
        if (machineId.empty()) std::ifstream(file) >> machineId;
    if (machineId.empty()) GTEST_SKIP() << "no machine id for dbus-launch";
    test::XvfbServer display;
    ASSERT_TRUE(display.isRunning()) << display.failure();
    display_ = display.displayName();
    // The display's session bus, as libdbus would start it there.
    QProcess launch;
    auto launchEnvironment = QProcessEnvironment::systemEnvironment();
    launchEnvironment.remove("DBUS_SESSION_BUS_ADDRESS");
    launchEnvironment.insert("DISPLAY", QString::fromStdString(display_));
    launch.setProcessEnvironment(launchEnvironment);
    launch.start("dbus-launch", {QString::fromStdString("--autolaunch=" + machineId), "--sh-syntax"});
    ASSERT_TRUE(launch.waitForFinished(30000));
    const std::string said = launch.readAllStandardOutput().toStdString();
    const auto pidAt = said.find("DBUS_SESSION_BUS_PID=");
    ASSERT_NE(pidAt, std::string::npos) << said << launch.readAllStandardError().toStdString();
    const pid_t busPid = std::stoi(said.substr(pidAt + std::string_view("DBUS_SESSION_BUS_PID=").size()));
    // Whatever happens below, the bus goes with the test.
    struct KilledAtEnd {
        pid_t pid;
        ~KilledAtEnd() { ::kill(pid, SIGKILL); }
    } busKilled{busPid};
    adjust_ = [](QProcessEnvironment& env) { env.remove("DBUS_SESSION_BUS_ADDRESS"); };
    ASSERT_NO_FATAL_FAILURE(startMac("", {"--open-pairing-window"}));
    EXPECT_TRUE(test::spinUntil([&] { return windowShown(display_, "Velto"); }, test::kProgramStartMs))
        << "the panel never showed\n"
        << macLog();
    EXPECT_EQ(macLog().find("session bus:"), std::string::npos) << macLog();
    ASSERT_EQ(mac_.state(), QProcess::Running) << macLog();
    ::kill(busPid, SIGKILL);
    ASSERT_TRUE(waitForEnd()) << "still running 30 s after its session bus went";
    expectOrderlyEnd(mac_.readAllStandardError().toStdString());
    EXPECT_NE(lastLine().find("  session bus: the session bus went away ("), std::string::npos) << macLog();
}

} // namespace
} // namespace velto
