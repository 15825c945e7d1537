#include "tests/support/PrivateAvahiDaemon.h"

#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velto::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);

} // namespace

PrivateAvahiDaemon::PrivateAvahiDaemon() {
    if (!bus_.isRunning()) {
        failure_ = bus_.failure();
        return;
    }
    dir_ = bus_.directory();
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
}

bool PrivateAvahiDaemon::startAvahi() {
    if (avahiPid_ > 0) return true;
    if (!bus_.isRunning()) return false;
    const std::string unshare = findProgram("unshare");
    const std::string avahi = findProgram("avahi-daemon");
    const std::string ip = findProgram("ip");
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
    avahiPid_ =
        startProcess({unshare, "--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script}, log,
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()});
    if (avahiPid_ <= 0) {
        failure_ = "unshare could not be started";
        avahiPid_ = -1;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readWholeFile(log).find("Server startup complete") != std::string::npos) return true;
        if (hasEnded(avahiPid_)) {
            avahiPid_ = -1;
            failure_ = "avahi-daemon did not start in a private network namespace: " + readWholeFile(log);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failure_ = "avahi-daemon did not start up in time: " + readWholeFile(log);
    stopAvahi();
    return false;
}

void PrivateAvahiDaemon::stopAvahi() {
    stopProcess(avahiPid_);
}

void PrivateAvahiDaemon::stopBus() {
    bus_.stop();
    stopAvahi();
}

bool PrivateAvahiDaemon::startBus() {
    bus_.start();
    if (!bus_.isRunning()) failure_ = bus_.failure();
    return bus_.isRunning();
}

} // namespace velto::test
