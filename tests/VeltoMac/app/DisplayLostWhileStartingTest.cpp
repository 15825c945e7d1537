// The session ending while the real program starts. The X server going away while the program is still
// connecting to it, inside the making of Qt's application object (Xlib's opening of the display): the program
// ends as the session's end (status 0, the printed log's last line saying why), not by Xlib's exit(1) or
// Qt's abort, with the bus or without it. A logout in the first instants of a start, in a Wayland session
// with its Xwayland. And the session bus going while the program makes its hub and its windows.

#include "tests/VeltoMac/app/RelayedDisplay.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/VeltoMac/app/WestonSession.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/XvfbServer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
// Last: Xlib's macros would reach into the headers above.
#include <X11/Xlib.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

bool busAccepts(const std::string& address) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    address.substr(address.find('=') + 1, address.find(',') - address.find('=') - 1)
        .copy(to.sun_path, sizeof to.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool accepted = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (fd >= 0) ::close(fd);
    return accepted;
}

// One case's session: an X server behind a relay, a session bus, a user's folders, and the program.
struct Session {
    explicit Session(test::RelayedDisplay::Hold hold)
        : display(real.displayName(), hold)
        , user(home.path()) {}

    // Why the case cannot run; empty when it can.
    std::string failure() const {
        if (display.displayName().empty()) return "no display number was free";
        return bus.isRunning() ? "" : bus.failure();
    }
    // Starts the program with its hub log printed, drawing with OpenGL as on a desktop where `openGL`.
    void start(bool openGL) {
        user.start(program, user.root / "ready", {"--print-log"}, [&](QProcessEnvironment& environment) {
            environment.insert("DISPLAY", QString::fromStdString(display.displayName()));
            environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
            if (openGL) test::drawWithOpenGL(environment);
        });
    }

    test::XvfbServer real;
    test::RelayedDisplay display;
    test::PrivateDBus bus;
    test::ScopedTemporaryDirectory home;
    const test::UserFolders user;
    QProcess program;
};

// The program ends within 30 s by itself, not by the stop's deadline nor a fault, with `status`; with the
// session's end said last, beginning with `said`, where there is one.
void expectEnded(QProcess& program, int status, std::optional<std::string> said) {
    const bool ended = program.waitForFinished(30000);
    if (!ended) program.kill();
    program.waitForFinished(10000);
    ASSERT_TRUE(ended) << "still running 30 s after the session ended";
    const std::string errors = program.readAllStandardError().toStdString();
    const std::string log = program.readAllStandardOutput().toStdString();
    ASSERT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(program.exitCode(), status) << errors;
    for (const char* fault : {"Sanitizer", "runtime error", "did not end in time", "failed to start"})
        EXPECT_EQ(errors.find(fault), std::string::npos) << errors;
    if (!said) return;
    const auto end = log.find_last_not_of('\n');
    ASSERT_NE(end, std::string::npos) << errors;
    const auto start = log.rfind('\n', end);
    const std::string last = log.substr(start == std::string::npos ? 0 : start + 1,
                                        end - (start == std::string::npos ? 0 : start + 1) + 1);
    EXPECT_NE(last.find("  " + *said), std::string::npos) << log;
    EXPECT_TRUE(last.ends_with(" - the session is ending, so Velto stops")) << log;
}

constexpr const char* kBusWent = "session bus: the session bus went away (";

TEST(DisplayLostWhileStartingTest, ALogoutWhileQtConnectsEndsVeltoAsTheSessionsEnd) {
    struct Case {
        const char* name;
        // The session bus goes first, as at a logout.
        bool logout;
        const char* said;
    };
    const Case cases[] = {
        {"a logout", true, kBusWent},
        {"the X server alone", false, "display: the X server went while Velto started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(test::RelayedDisplay::Hold::afterSetup);
        if (!session.real.isRunning()) GTEST_SKIP() << session.real.failure();
        ASSERT_EQ(session.failure(), "");
        auto& display = session.display;
        auto& bus = session.bus;
        auto& program = session.program;
        session.start(false);
        ASSERT_TRUE(program.waitForStarted(10000));
        ASSERT_TRUE(test::spinUntil([&] { return display.holding(); }, test::kProgramStartMs))
            << "never connected\n"
            << program.readAllStandardError().toStdString();
        // Left waiting for the server's answer.
        test::spin(500);
        if (c.logout) {
            ::kill(bus.pid(), SIGKILL);
            ASSERT_TRUE(test::spinUntil([&] { return !busAccepts(bus.address()); }, 10000));
        }
        display.cut();
        expectEnded(program, 0, c.said);
    }
}

// The windows mapped on an X server, as a window manager hears of them.
class MappedWindows {
public:
    explicit MappedWindows(const std::string& displayName)
        : display_(XOpenDisplay(displayName.c_str())) {
        if (!display_) return;
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
    }
    ~MappedWindows() {
        if (display_) XCloseDisplay(display_);
    }
    MappedWindows(const MappedWindows&) = delete;
    MappedWindows& operator=(const MappedWindows&) = delete;

    bool watching() const { return display_ != nullptr; }
    // How many were mapped since the last look.
    int mapped() {
        XSync(display_, False);
        int count = 0;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            count += event.type == MapNotify;
        }
        return count;
    }

private:
    Display* display_;
};

// The session ends while Velto starts, drawing with OpenGL as on a desktop: its bus goes once this copy has
// taken its name on it, while it makes its hub and then its windows, its event loop not yet turning to hear
// of it; the display goes a moment later, or stays. Velto makes no window once the session has ended, and
// ends as the session's end, whatever the display does meanwhile.
TEST(DisplayLostWhileStartingTest, ASessionEndingWhileVeltoStartsMakesNoWindowAndEndsInOrder) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        // When the display goes after the bus; never when none.
        std::optional<std::chrono::milliseconds> displayAfter;
    };
    const Case cases[] = {
        {"the bus alone", std::nullopt},
        {"the display going 0.2 s after the bus", 200ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(test::RelayedDisplay::Hold::whenAsked);
        if (!session.real.isRunning()) GTEST_SKIP() << session.real.failure();
        ASSERT_EQ(session.failure(), "");
        auto& real = session.real;
        auto& display = session.display;
        auto& bus = session.bus;
        auto& program = session.program;
        MappedWindows windows(real.displayName());
        ASSERT_TRUE(windows.watching());
        QDBusConnection watcher =
            QDBusConnection::connectToBus(QString::fromStdString(bus.address()), c.name);
        ASSERT_TRUE(watcher.isConnected());
        session.start(true);
        ASSERT_TRUE(program.waitForStarted(10000));
        ASSERT_TRUE(test::spinUntil(
            [&] {
                return watcher.interface()->isServiceRegistered("com.velto.mac").value() ||
                       program.state() == QProcess::NotRunning;
            },
            test::kProgramStartMs));
        QDBusConnection::disconnectFromBus(c.name);
        ASSERT_EQ(windows.mapped(), 0) << "a window was shown before the session ended";
        ::kill(bus.pid(), SIGKILL);
        if (c.displayAfter) {
            std::this_thread::sleep_for(*c.displayAfter);
            display.cut();
        }
        expectEnded(program, 0, kBusWent);
        EXPECT_EQ(windows.mapped(), 0) << "a window was shown after the session ended";
    }
}

// The display goes as Velto makes its first window, drawing with OpenGL as on a desktop: as OpenGL first asks
// the X server about itself (its query for GLX, after Qt's own), and within its setup after that, where
// Mesa's GLX reads the replies of a connection that has gone without looking at them (the eighth request
// after the query, in Debian 12's Mesa). Alone, or with the session bus a moment after, as at a logout. Velto
// ends in order, not by a fault in the OpenGL driver.
TEST(DisplayLostWhileStartingTest, ADisplayLostAsTheFirstWindowIsMadeEndsVeltoInOrder) {
    struct Case {
        const char* name;
        // Requests let through after OpenGL's query before the display goes.
        int requestsAfter;
        bool logout;
        int status;
    };
    const Case cases[] = {
        {"the display alone, at OpenGL's query", 0, false, 1},
        {"the display alone, within OpenGL's setup", 8, false, 1},
        {"a logout within OpenGL's setup", 8, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(test::RelayedDisplay::Hold::whenAsked);
        if (!session.real.isRunning()) GTEST_SKIP() << session.real.failure();
        ASSERT_EQ(session.failure(), "");
        auto& display = session.display;
        auto& bus = session.bus;
        auto& program = session.program;
        display.cutAtQuery("GLX", 2, c.requestsAfter);
        session.start(true);
        ASSERT_TRUE(program.waitForStarted(10000));
        ASSERT_TRUE(
            test::spinUntil([&] { return display.cutAtQuery() || program.state() == QProcess::NotRunning; },
                            test::kProgramStartMs));
        ASSERT_TRUE(display.cutAtQuery()) << program.readAllStandardError().toStdString();
        if (c.logout) ::kill(bus.pid(), SIGKILL);
        expectEnded(program, c.status, c.logout ? std::optional<std::string>(kBusWent) : std::nullopt);
    }
}

// A logout that took the session bus before Velto first looked at it, and its display once Velto had
// started: the bus's socket, left behind, says the bus was there and went, so the display's going is the
// session's end, not a display that died under a running session. A bus that never was says nothing.
TEST(DisplayLostWhileStartingTest, ADisplayGoingAfterABusThatWentBeforeVeltoLookedIsTheSessionsEnd) {
    struct Case {
        const char* name;
        bool busWasThere;
        int status;
    };
    const Case cases[] = {
        {"a bus gone before the start", true, 0},
        {"no bus at all", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(test::RelayedDisplay::Hold::whenAsked);
        if (!session.real.isRunning()) GTEST_SKIP() << session.real.failure();
        ASSERT_EQ(session.failure(), "");
        auto& bus = session.bus;
        auto& program = session.program;
        ::kill(bus.pid(), SIGKILL);
        ASSERT_TRUE(test::spinUntil([&] { return !busAccepts(bus.address()); }, 10000));
        session.user.start(
            program, session.user.root / "ready", {"--print-log"}, [&](QProcessEnvironment& environment) {
                environment.insert("DISPLAY", QString::fromStdString(session.display.displayName()));
                if (c.busWasThere)
                    environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
            });
        ASSERT_TRUE(program.waitForStarted(10000));
        ASSERT_TRUE(test::spinUntil(
            [&] {
                return std::filesystem::exists(session.user.root / "ready") ||
                       program.state() == QProcess::NotRunning;
            },
            test::kProgramStartMs));
        ASSERT_TRUE(std::filesystem::exists(session.user.root / "ready"))
            << program.readAllStandardError().toStdString();
        session.display.cut();
        expectEnded(program, c.status, c.busWasThere ? std::optional<std::string>(kBusWent) : std::nullopt);
    }
}

// A logout in the first instants of a start, in a Wayland session with its Xwayland, as when Velto is started
// with the session and the user leaves at once: the compositor (with its X display) and the session bus go
// 0.2 to 0.6 s after the program started, on the platform Velto chooses itself. Whether Qt was still starting
// or had started, the program ends as the session's end: status 0, the line, no abort of Qt's, no fallback
// to Wayland's platform as the X display goes.
TEST(DisplayLostWhileStartingTest, ALogoutInTheFirstInstantsOfAStartEndsVeltoAsTheSessionsEnd) {
    using namespace std::chrono_literals;
    for (const auto after : {200ms, 300ms, 400ms, 500ms, 600ms}) {
        SCOPED_TRACE(std::to_string(after.count()) + " ms after the start");
        test::ScopedTemporaryDirectory home;
        const test::UserFolders user(home.path());
        test::WestonSession weston(user.runtime);
        if (!weston.failure().empty()) GTEST_SKIP() << weston.failure();
        test::PrivateDBus bus;
        ASSERT_TRUE(bus.isRunning()) << bus.failure();
        QProcess program;
        user.start(program, user.root / "ready", {"--print-log"}, [&](QProcessEnvironment& environment) {
            environment.insert("DISPLAY", QString::fromStdString(weston.xDisplay()));
            environment.insert("WAYLAND_DISPLAY", QString::fromStdString(weston.socket()));
            environment.insert("XDG_SESSION_TYPE", "wayland");
            environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
            environment.remove("QT_QPA_PLATFORM");
            // The headless compositor has no seat, on which Qt 6.4's Wayland text input faults.
            environment.insert("QT_IM_MODULE", "none");
        });
        ASSERT_TRUE(program.waitForStarted(10000));
        std::this_thread::sleep_for(after);
        weston.kill();
        ::kill(bus.pid(), SIGKILL);
        expectEnded(program, 0, "");
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    }
}

} // namespace
} // namespace velto
