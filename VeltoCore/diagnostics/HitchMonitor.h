#pragma once

// Intervals between ticks of a periodic loop, and how many ran longer than expected × factor.

#include <cstdint>
#include <optional>

namespace velto {

struct HitchReading {
    int64_t intervals = 0;
    int64_t hitches = 0;
    double worstSeconds = 0;

    double worstMilliseconds() const { return worstSeconds * 1000; }
    bool isClean() const { return hitches == 0; }
    bool operator==(const HitchReading&) const = default;
};

struct HitchMonitor {
    double expectedIntervalSeconds = 0;
    double hitchFactor = 0;
    std::optional<double> lastSeconds;
    int64_t intervals = 0;
    int64_t hitches = 0;
    double worstSeconds = 0;

    HitchMonitor(double expectedIntervalSeconds, double hitchFactor)
        : expectedIntervalSeconds(expectedIntervalSeconds)
        , hitchFactor(hitchFactor) {}

    void record(double atSeconds);
    // The counts since the last harvest; the last tick's time is kept.
    HitchReading harvest();

    bool operator==(const HitchMonitor&) const = default;
};

} // namespace velto
