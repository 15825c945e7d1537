#include "tests/support/PrivateDBus.h"

#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace velto::test {

PrivateDBus::PrivateDBus() {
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
    std::ofstream(dir_ + "/bus.conf")
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
        << dir_ << R"(/bus</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    address_ = "unix:path=" + dir_ + "/bus";
    pid_ = startProcess({daemon, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"},
                        dir_ + "/bus.log");
    if (pid_ <= 0) {
        failure_ = "dbus-daemon could not be started";
        pid_ = -1;
        return;
    }
    if (!waitUntil([&] { return std::filesystem::exists(dir_ + "/bus") || hasEnded(pid_); },
                   std::chrono::seconds(15)) ||
        !std::filesystem::exists(dir_ + "/bus")) {
        failure_ = "the private bus did not start: " + readWholeFile(dir_ + "/bus.log");
        stopProcess(pid_);
    }
}

PrivateDBus::~PrivateDBus() {
    stopProcess(pid_);
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

} // namespace velto::test
