#include "tests/support/PrivatePulseAudio.h"

#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velto::test {

namespace {

bool accepts(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

PrivatePulseAudio::PrivatePulseAudio() {
    char pattern[] = "/tmp/velto-pulse-XXXXXX";
    if (!::mkdtemp(pattern)) {
        failure_ = "cannot make a temporary directory";
        return;
    }
    dir_ = pattern;
    server_ = "unix:" + dir_ + "/native";
    std::filesystem::create_directories(dir_ + "/runtime");
    std::ofstream(dir_ + "/test.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                     << dir_ << "/native\n"
                                     << "load-module module-null-source source_name=" << kSourceName << "\n"
                                     << "load-module module-null-sink sink_name=" << kSinkName << "\n"
                                     << "set-default-source " << kSourceName << "\n"
                                     << "set-default-sink " << kSinkName << "\n";
    start();
}

PrivatePulseAudio::~PrivatePulseAudio() {
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool PrivatePulseAudio::start() {
    if (pid_ > 0) return true;
    if (dir_.empty()) return false;
    const std::string pulseaudio = findProgram("pulseaudio");
    if (pulseaudio.empty()) {
        failure_ = "pulseaudio is not installed";
        return false;
    }
    std::filesystem::remove(dir_ + "/native");
    pid_ = startProcess({pulseaudio, "-n", "-F", dir_ + "/test.pa", "--daemonize=no", "--exit-idle-time=-1",
                         "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"},
                        dir_ + "/pulseaudio.log", {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_ + "/runtime"});
    if (pid_ <= 0) {
        failure_ = "pulseaudio could not be started";
        pid_ = -1;
        return false;
    }
    if (waitUntil([&] { return accepts(dir_ + "/native") || hasEnded(pid_); }, std::chrono::seconds(15)) &&
        accepts(dir_ + "/native"))
        return true;
    failure_ = "pulseaudio did not start: " + readWholeFile(dir_ + "/pulseaudio.log");
    stop();
    return false;
}

void PrivatePulseAudio::stop() {
    stopProcess(pid_);
}

std::string PrivatePulseAudio::pactl(const std::string& arguments) const {
    const std::string command = "PULSE_SERVER=" + server_ + " pactl " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    std::array<char, 4096> buffer;
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    return ::pclose(pipe) == 0 ? out : std::string();
}

} // namespace velto::test
