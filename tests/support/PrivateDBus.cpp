#include "tests/support/PrivateDBus.h"

#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);

// Reads what the bus prints on `fd` until a whole line has come, the bus has gone or the time is up.
std::string readLine(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, size_t(n));
    }
    return line;
}

} // namespace

PrivateDBus::PrivateDBus(Type type) {
    const std::string daemon = findProgram("dbus-daemon");
    if (daemon.empty()) {
        failure_ = "dbus-daemon is not installed";
        return;
    }
    char pattern[] = "/tmp/velto-bus-XXXXXX";
    if (!::mkdtemp(pattern)) {
        failure_ = "cannot make a temporary directory";
        return;
    }
    dir_ = pattern;
    ::mkdir((dir_ + "/services").c_str(), 0700);
    std::ofstream(dir_ + "/bus.conf")
        << configuration(type, "unix:path=" + dir_ + "/bus", serviceDirectory());
    start();
}

std::string PrivateDBus::configuration(Type type, const std::string& listenAddress,
                                       const std::string& serviceDirectory) {
    // No <standard_session_servicedirs/> nor <includedir>: what the machine has installed is not started.
    return std::string(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)") +
           (type == Type::system ? "system" : "session") + R"(</type>
  <listen>)" +
           listenAddress +
           R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" +
           serviceDirectory + R"(</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";
}

void PrivateDBus::addService(const std::string& serviceDirectory, const std::string& name,
                             const std::string& command) {
    std::filesystem::create_directories(serviceDirectory);
    std::ofstream(serviceDirectory + "/" + name + ".service")
        << "[D-BUS Service]\nName=" << name << "\nExec=" << command << "\n";
}

void PrivateDBus::restart() {
    stop();
    start();
}

void PrivateDBus::stop() {
    if (dir_.empty()) return;
    stopProcess(pid_);
    pid_ = -1;
    std::error_code ignored;
    std::filesystem::remove(dir_ + "/bus", ignored);
}

void PrivateDBus::start() {
    if (dir_.empty() || pid_ > 0) return;
    const std::string daemon = findProgram("dbus-daemon");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failure_ = "pipe failed";
        return;
    }
    // The bus prints its address once it accepts clients.
    pid_ = startProcess({daemon, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=3"},
                        dir_ + "/bus.log", {}, fds[1]);
    ::close(fds[1]);
    const std::string printed = pid_ > 0 ? readLine(fds[0]) : std::string();
    ::close(fds[0]);
    if (pid_ <= 0 || printed.find('\n') == std::string::npos) {
        failure_ = "the private bus did not start: " + readWholeFile(dir_ + "/bus.log");
        stopProcess(pid_);
        return;
    }
    address_ = "unix:path=" + dir_ + "/bus";
}

PrivateDBus::~PrivateDBus() {
    stopProcess(pid_);
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

} // namespace velto::test
