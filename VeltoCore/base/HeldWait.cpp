#include "VeltoCore/base/HeldWait.h"

#include "VeltoCore/base/FileDescriptor.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace velto {

namespace {

// The start of what /proc says at `path`, or empty. /proc answers at once: nothing here can stall.
std::string readProc(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return {};
    char text[512];
    const ssize_t n = ::read(file.get(), text, sizeof text);
    return n > 0 ? std::string(text, std::size_t(n)) : std::string();
}

// The time thread `tid` of this process (0: the calling one) has run and waited for a CPU, in ns. A wait
// for a CPU is counted only once it has ended.
std::optional<std::uint64_t> busyNanoseconds(pid_t tid) {
    const std::string text = readProc(tid == 0 ? std::string("/proc/thread-self/schedstat")
                                               : fmt::format("/proc/self/task/{}/schedstat", tid));
    unsigned long long ran = 0, waited = 0;
    if (std::sscanf(text.c_str(), "%llu %llu", &ran, &waited) != 2) return std::nullopt;
    return ran + waited;
}

// Whether thread `tid` of this process is running or waiting for a CPU now, rather than asleep in the
// kernel.
bool isRunnable(pid_t tid) {
    const std::string stat = readProc(fmt::format("/proc/self/task/{}/stat", tid));
    // "tid (name) S …": the name may hold anything, so the state follows the last parenthesis.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R';
}

} // namespace

WorkTaken WorkTaken::now() {
    WorkTaken taken;
    taken.busy = busyNanoseconds(0);
    taken.thread = ::gettid();
    taken.at = std::chrono::steady_clock::now();
    return taken;
}

std::optional<std::chrono::nanoseconds>
WorkTaken::heldInKernel(std::chrono::steady_clock::time_point now) const {
    if (thread == 0 || isRunnable(thread)) return std::nullopt;
    auto held = std::chrono::duration_cast<std::chrono::nanoseconds>(now - at);
    const auto busyNow = busyNanoseconds(thread);
    if (busy && busyNow && *busyNow > *busy) held -= std::chrono::nanoseconds(*busyNow - *busy);
    return std::max(held, std::chrono::nanoseconds::zero());
}

} // namespace velto
