#include "VeltoCore/diagnostics/HitchMonitor.h"

#include <algorithm>

namespace velto {

void HitchMonitor::record(double t) {
    if (lastSeconds) {
        const double d = t - *lastSeconds;
        if (d > 0) {
            ++intervals;
            worstSeconds = std::max(worstSeconds, d);
            if (d > expectedIntervalSeconds * hitchFactor) ++hitches;
        }
    }
    lastSeconds = t;
}

HitchReading HitchMonitor::harvest() {
    HitchReading reading{intervals, hitches, worstSeconds};
    intervals = 0;
    hitches = 0;
    worstSeconds = 0;
    return reading;
}

} // namespace velto
