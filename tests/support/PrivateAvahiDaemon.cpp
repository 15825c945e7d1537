#include "tests/support/PrivateAvahiDaemon.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velto::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kStopTimeout = std::chrono::seconds(5);

std::string findExecutable(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

void stopProcess(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

bool hasExited(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts argv with stdin from /dev/null, stdout and stderr to `log`, and `extraFd` (if any) as fd 3. The
// child is killed when the test process dies, however it dies, so no daemon outlives a crashed test.
pid_t spawn(const std::vector<std::string>& args, const std::string& log, int extraFd,
            const std::vector<std::string>& extraEnv) {
    std::vector<std::string> storage = args;
    std::vector<char*> argv;
    for (auto& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStorage = extraEnv;
    for (char** e = environ; *e; ++e)
        envStorage.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStorage)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFd < 0 || nullFd < 0) {
        if (logFd >= 0) ::close(logFd);
        if (nullFd >= 0) ::close(nullFd);
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        if (extraFd >= 0) ::dup2(extraFd, 3);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(logFd);
    ::close(nullFd);
    return pid;
}

} // namespace

PrivateAvahiDaemon::PrivateAvahiDaemon() {
    const std::string dbus = findExecutable("dbus-daemon");
    if (dbus.empty()) {
        failure_ = "dbus-daemon is not installed";
        return;
    }
    char pattern[] = "/tmp/velto-avahi-XXXXXX";
    if (!::mkdtemp(pattern)) {
        failure_ = "cannot make a temporary directory";
        return;
    }
    dir_ = pattern;
    std::ofstream(dir_ + "/bus.conf")
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)"
        << dir_ << R"(/bus</listen>
  <auth>EXTERNAL</auth>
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

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failure_ = "pipe failed";
        return;
    }
    busPid_ = spawn({dbus, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=3"},
                    dir_ + "/bus.log", fds[1], {});
    ::close(fds[1]);
    std::string address;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (busPid_ > 0 && address.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        address.append(buffer, std::size_t(n));
    }
    ::close(fds[0]);
    if (busPid_ <= 0 || address.find('\n') == std::string::npos) {
        failure_ = "the private D-Bus bus did not start: " + readFile(dir_ + "/bus.log");
        stopProcess(busPid_);
        return;
    }
    busAddress_ = "unix:path=" + dir_ + "/bus";

    std::ofstream(dir_ + "/avahi-daemon.conf") << R"([server]
host-name=velto-test
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
)";
}

PrivateAvahiDaemon::~PrivateAvahiDaemon() {
    stopAvahi();
    stopProcess(busPid_);
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool PrivateAvahiDaemon::startAvahi() {
    if (avahiPid_ > 0) return true;
    if (busPid_ <= 0) return false;
    const std::string unshare = findExecutable("unshare");
    const std::string avahi = findExecutable("avahi-daemon");
    const std::string ip = findExecutable("ip");
    if (unshare.empty() || avahi.empty() || ip.empty()) {
        failure_ = "unshare, ip or avahi-daemon is not installed";
        return false;
    }
    // In the new namespaces: loopback up with multicast (IPv6 multicast needs its route there too), a private
    // /run so the daemon's pid file meets no other daemon's, and no static services from /etc.
    const std::string script =
        ip + " link set lo up && " + ip + " link set lo multicast on && (" + ip +
        " -6 route add ff00::/8 dev lo table local || true) && mount -t tmpfs tmpfs /run && mkdir -p "
        "/run/avahi-daemon && { [ ! -d /etc/avahi/services ] || mount -t tmpfs tmpfs /etc/avahi/services; } "
        "&& "
        "exec " +
        avahi + " -f " + dir_ + "/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits --no-proc-title";
    const std::string log = dir_ + "/avahi.log";
    std::filesystem::remove(log);
    avahiPid_ = spawn({unshare, "--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script}, log,
                      -1, {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_});
    if (avahiPid_ <= 0) {
        failure_ = "unshare could not be started";
        avahiPid_ = -1;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(log).find("Server startup complete") != std::string::npos) return true;
        if (hasExited(avahiPid_)) {
            avahiPid_ = -1;
            failure_ = "avahi-daemon did not start in a private network namespace: " + readFile(log);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failure_ = "avahi-daemon did not start up in time: " + readFile(log);
    stopAvahi();
    return false;
}

void PrivateAvahiDaemon::stopAvahi() {
    stopProcess(avahiPid_);
}

} // namespace velto::test
