#include "tests/support/PrivateAccessibilityBus.h"

#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <array>
#include <cstdio>
#include <filesystem>

namespace velto::test {

namespace {

// Asks the launcher on `session` for the accessibility bus's address; empty until it answers.
std::string askAddress(const std::string& session) {
    const std::string command = "dbus-send --bus='" + session +
                                "' --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus "
                                "org.a11y.Bus.GetAddress 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    std::array<char, 1024> buffer;
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    if (::pclose(pipe) != 0) return {};
    const auto begin = out.find_first_not_of(" \t\n");
    const auto end = out.find_last_not_of(" \t\n");
    return begin == std::string::npos ? std::string() : out.substr(begin, end - begin + 1);
}

} // namespace

PrivateAccessibilityBus::PrivateAccessibilityBus(const std::string& displayName,
                                                 const std::string& sessionAddress)
    : sessionAddress_(sessionAddress) {
    if (sessionAddress_.empty()) {
        ownSession_.emplace();
        if (!ownSession_->isRunning()) {
            failure_ = ownSession_->failure();
            return;
        }
        sessionAddress_ = ownSession_->address();
    }
    const std::string launcher = findProgram("at-spi-bus-launcher");
    if (launcher.empty()) {
        failure_ = "at-spi-bus-launcher is not installed (package at-spi2-core)";
        return;
    }
    const std::string runtime = (folder_.path() / "runtime").string();
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::string log = (folder_.path() / "at-spi.log").string();
    launcher_ = startProcess({launcher, "--launch-immediately"}, log,
                             {"DBUS_SESSION_BUS_ADDRESS=" + sessionAddress_, "DISPLAY=" + displayName,
                              "XDG_RUNTIME_DIR=" + runtime});
    if (launcher_ <= 0) {
        launcher_ = -1;
        failure_ = "at-spi-bus-launcher could not be started";
        return;
    }
    std::string address;
    waitUntil(
        [&] {
            address = askAddress(sessionAddress_);
            return !address.empty() || hasEnded(launcher_);
        },
        std::chrono::seconds(15));
    if (address.empty()) {
        failure_ = "the accessibility bus did not start: " + readWholeFile(log);
        stopProcess(launcher_);
        return;
    }
    accessibilityAddress_ = address;
}

PrivateAccessibilityBus::~PrivateAccessibilityBus() {
    stopProcess(launcher_);
}

std::vector<std::string> PrivateAccessibilityBus::environment() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + sessionAddress_, "AT_SPI_BUS_ADDRESS="};
}

} // namespace velto::test
