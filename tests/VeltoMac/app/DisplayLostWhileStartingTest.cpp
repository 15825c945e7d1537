// The X server going away while the real program is still connecting to it, inside the making of Qt's
// application object (Xlib's opening of the display). At a logout the session bus goes with it: the program
// ends as the session's end (status 0, the printed log's last line saying why), not by Xlib's exit(1).
// Without the bus going the display left a running session: status 1, and no crash either way.

#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/XvfbServer.h"

#include <QProcess>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velto {
namespace {

namespace fs = std::filesystem;

int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Writes what it can; a side that went is seen at its next read.
void passOn(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

// A display of its own in front of a real X server: it passes a client's connection setup and then holds
// back everything the server answers, so that the client waits inside its opening of the display. cut()
// closes the client's connection, as a server that died does.
class HeldDisplay {
public:
    explicit HeldDisplay(const std::string& realDisplay)
        : real_("/tmp/.X11-unix/X" + realDisplay.substr(1)) {
        // A number no server holds, reserved by its lock file as servers reserve theirs.
        for (int n = 300; n < 400 && listener_ < 0; ++n) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
            if (fd < 0) continue;
            // The owner's process number, as servers write it.
            const std::string pid = std::to_string(::getpid());
            passOn(fd, (std::string(pid.size() < 10 ? 10 - pid.size() : 0, ' ') + pid + "\n").data(), 11);
            ::close(fd);
            lock_ = lock;
            socket_ = "/tmp/.X11-unix/X" + std::to_string(n);
            ::unlink(socket_.c_str());
            listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            socket_.copy(address.sun_path, sizeof address.sun_path - 1);
            if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener_, 8) != 0) {
                ::close(std::exchange(listener_, -1));
                break;
            }
            name_ = ":" + std::to_string(n);
        }
        if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
        // Owned here: the destructor wakes and joins it before the descriptors it uses are closed.
        relay_ = std::thread([this] { run(); });
    }
    ~HeldDisplay() {
        if (relay_.joinable()) {
            cut();
            relay_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
        if (!socket_.empty()) ::unlink(socket_.c_str());
        if (!lock_.empty()) ::unlink(lock_.c_str());
    }
    HeldDisplay(const HeldDisplay&) = delete;
    HeldDisplay& operator=(const HeldDisplay&) = delete;

    // ":N"; empty when no display could be made.
    const std::string& displayName() const { return name_; }
    // Whether a client has had the server's setup, and waits since.
    bool holding() const { return holding_; }
    // Goes as a server that died does: every client's connection closes, and no new one is taken.
    void cut() { [[maybe_unused]] const auto written = ::write(wake_[1], "c", 1); }

private:
    struct Pair {
        int client;
        int server;
        std::string setup; // the server's setup so far, until passed
        bool passed = false;
    };

    void run() {
        std::vector<Pair> pairs;
        for (;;) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& p : pairs)
                fds.insert(fds.end(), {{p.client, POLLIN, 0}, {p.server, POLLIN, 0}});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                for (const auto& p : pairs) {
                    ::close(p.client);
                    ::close(p.server);
                }
                ::close(std::exchange(listener_, -1));
                ::unlink(socket_.c_str());
                return;
            }
            // The pairs polled this turn; one accepted now is polled from the next.
            const size_t polled = pairs.size();
            if (fds[1].revents) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = client >= 0 ? connectTo(real_) : -1;
                if (server >= 0)
                    pairs.push_back({client, server, {}});
                else if (client >= 0)
                    ::close(client);
            }
            for (size_t i = 0; i < polled; ++i) {
                auto& p = pairs[i];
                char buffer[65536];
                if (fds[2 + 2 * i].revents) {
                    const ssize_t n = ::read(p.client, buffer, sizeof buffer);
                    if (n > 0) passOn(p.server, buffer, size_t(n));
                }
                if (fds[3 + 2 * i].revents) {
                    const ssize_t n = ::read(p.server, buffer, sizeof buffer);
                    if (n <= 0 || p.passed) continue; // held back
                    p.setup.append(buffer, size_t(n));
                    if (p.setup.size() < 8) continue;
                    // The setup's length: 8 bytes, and 4 for each unit its header counts (the client's byte
                    // order, little-endian here).
                    const size_t length = 8 + 4 * (uint8_t(p.setup[6]) | uint8_t(p.setup[7]) << 8);
                    if (p.setup.size() < length) continue;
                    passOn(p.client, p.setup.data(), length);
                    p.passed = true;
                    holding_ = true;
                }
            }
        }
    }

    std::string real_;
    std::string lock_;
    std::string socket_;
    std::string name_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> holding_{false};
    std::thread relay_;
};

bool busAccepts(const std::string& address) {
    const std::string path = address.substr(address.find('=') + 1, address.find(',') - address.find('=') - 1);
    const int fd = connectTo(path);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

TEST(DisplayLostWhileStartingTest, ALogoutWhileQtConnectsEndsVeltoAsTheSessionsEnd) {
    struct Case {
        const char* name;
        // The session bus goes first, as at a logout.
        bool logout;
        int status;
    };
    const Case cases[] = {
        {"a logout", true, 0},
        {"the X server alone", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::XvfbServer real;
        if (!real.isRunning()) GTEST_SKIP() << real.failure();
        HeldDisplay display(real.displayName());
        ASSERT_FALSE(display.displayName().empty()) << "no display number was free";
        test::PrivateDBus bus;
        ASSERT_TRUE(bus.isRunning()) << bus.failure();
        test::ScopedTemporaryDirectory home;
        const test::UserFolders user(home.path());
        QProcess program;
        user.start(program, home.path() / "ready", {"--print-log"}, [&](QProcessEnvironment& environment) {
            environment.insert("DISPLAY", QString::fromStdString(display.displayName()));
            environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
        });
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
        const bool ended = program.waitForFinished(30000);
        if (!ended) program.kill();
        program.waitForFinished(10000);
        ASSERT_TRUE(ended) << "still running 30 s after the X server went";
        const std::string errors = program.readAllStandardError().toStdString();
        const std::string log = program.readAllStandardOutput().toStdString();
        ASSERT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(program.exitCode(), c.status) << errors;
        for (const char* fault : {"Sanitizer", "runtime error", "did not end in time"})
            EXPECT_EQ(errors.find(fault), std::string::npos) << errors;
        if (c.logout) {
            const auto end = log.find_last_not_of('\n');
            ASSERT_NE(end, std::string::npos) << errors;
            const auto start = log.rfind('\n', end);
            const std::string last = log.substr(start == std::string::npos ? 0 : start + 1,
                                                end - (start == std::string::npos ? 0 : start + 1) + 1);
            EXPECT_NE(last.find("  session bus: the session bus went away ("), std::string::npos) << log;
            EXPECT_TRUE(last.ends_with(") - the session is ending, so Velto stops")) << log;
        }
    }
}

} // namespace
} // namespace velto
