#include "VeltoCore/diagnostics/MotionQuality.h"

#include <algorithm>
#include <fmt/printf.h>

namespace velto {

void MotionQuality::recordArrival(int64_t sampleCount, double t) {
    if (lastArrivalSeconds)
        worstArrivalGapSeconds = std::max(worstArrivalGapSeconds, t - *lastArrivalSeconds);
    lastArrivalSeconds = t;
    if (sampleCount == 0) ++emptyFrames;
}

void MotionQuality::record(double magnitude, double t) {
    if (!startedSeconds) startedSeconds = t;
    magnitudes.push_back(magnitude);
    if (magnitude >= meaningfulPoints) {
        if (lastMeaningfulSeconds)
            longestDrySpellSeconds = std::max(longestDrySpellSeconds, t - *lastMeaningfulSeconds);
        lastMeaningfulSeconds = t;
    } else {
        ++negligibleFrames;
    }
}

std::optional<std::string> MotionQuality::drain() {
    if (magnitudes.empty()) {
        clearPeriod();
        return std::nullopt;
    }
    // The magnitudes are discarded below, so they are sorted in place rather than copied.
    std::sort(magnitudes.begin(), magnitudes.end());
    const size_t n = magnitudes.size();
    const auto quantile = [&](double p) { return magnitudes[std::min(n - 1, size_t(p * double(n - 1)))]; };
    const double q10 = quantile(0.1), q50 = quantile(0.5), q90 = quantile(0.9);
    const double spread = q90 / std::max(q10, 0.001);
    std::string line =
        fmt::sprintf("motion frames %d \u00b7 p50 %.2fpt \u00b7 spread %.1fx \u00b7 negligible %d \u00b7 "
                     "DRY SPELL %dms \u00b7 worst arrival gap %dms \u00b7 empty frames %d",
                     int64_t(n), q50, spread, negligibleFrames, int64_t(longestDrySpellSeconds * 1000),
                     int64_t(worstArrivalGapSeconds * 1000), emptyFrames);
    clearPeriod();
    return line;
}

void MotionQuality::clearPeriod() {
    magnitudes.clear();
    startedSeconds.reset();
    worstArrivalGapSeconds = 0;
    emptyFrames = 0;
    longestDrySpellSeconds = 0;
    negligibleFrames = 0;
}

} // namespace velto
