#include "VeltoMacKit/MacRadio.h"

#include <ctime>
#include <mutex>
#include <utility>

namespace velto {

namespace {

std::chrono::nanoseconds continuousNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Cache {
    std::mutex mutex;
    std::shared_ptr<WifiChannelProbe> probe;
    MacRadio::Clock clock = continuousNow;
    std::optional<std::pair<std::optional<int64_t>, std::chrono::nanoseconds>> entry;
};

Cache& cache() {
    static Cache* shared = new Cache; // lives for the whole process
    return *shared;
}

} // namespace

std::optional<int64_t> MacRadio::wifiChannel(std::chrono::nanoseconds maximumAge) {
    Cache& c = cache();
    // Held across the query: concurrent callers wait for one query instead of each making their own.
    std::lock_guard lock(c.mutex);
    const auto now = c.clock();
    if (c.entry && now - c.entry->second < maximumAge) return c.entry->first;
    std::optional<int64_t> reading = c.probe ? c.probe->currentChannel() : std::nullopt;
    c.entry.emplace(reading, now);
    return reading;
}

void MacRadio::install(std::shared_ptr<WifiChannelProbe> probe, Clock clock) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.probe = std::move(probe);
    c.clock = clock ? std::move(clock) : Clock(continuousNow);
    c.entry.reset();
}

} // namespace velto
