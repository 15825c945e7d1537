/*
 * Reads a memory footprint from a statm file kept open between readings, and this process's CPU
 * time from getrusage; a failed reading gives none, not zero.
 */
#include "platform/linux/ProcStatmResourceReader.h"

#include <charconv>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace velto {

ProcStatmResourceReader::ProcStatmResourceReader(const std::string& statmPath)
    : fd_(::open(statmPath.c_str(), O_RDONLY | O_CLOEXEC))
    , pageSize_(::sysconf(_SC_PAGESIZE)) {}

std::optional<int64_t> ProcStatmResourceReader::footprintBytes() {
    if (!fd_ || pageSize_ <= 0) return std::nullopt;
    // "size resident shared text lib data dt", in pages; pread from 0 re-reads the live values.
    char buf[256];
    const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    const char* p = buf;
    const char* end = buf + n;
    int64_t fields[3] = {};
    // Only the first three numbers are needed. from_chars does not skip blanks itself, and it
    // stops at end, so the buffer needs no terminator.
    for (auto& field : fields) {
        while (p < end && *p == ' ')
            ++p;
        const auto [next, ec] = std::from_chars(p, end, field);
        if (ec != std::errc()) return std::nullopt;
        p = next;
    }
    const int64_t resident = fields[1], shared = fields[2];
    if (resident < shared) return std::nullopt;
    // With 5000 resident and 2000 shared pages of 4096 bytes this is 12288000.
    return (resident - shared) * int64_t(pageSize_);
}

std::optional<double> ProcStatmResourceReader::cpuSeconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    const auto seconds = [](const timeval& tv) {
        return double(tv.tv_sec) + double(tv.tv_usec) / 1'000'000.0;
    };
    // User plus kernel time: 1.5 s and 0.25 s give 1.75.
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace velto
