#include "VeltoCore/diagnostics/LeakWatch.h"

#include "VeltoCore/base/Precondition.h"

#include <algorithm>

namespace velto {

LeakWatch::LeakWatch(int64_t size, int64_t count, int64_t threshold, int64_t minimum)
    : bucketSize(size)
    , bucketCount(count)
    , growthThresholdBytes(threshold)
    , minimumBuckets(minimum) {
    precondition(size >= 1 && count >= 2 && minimum >= 2,
                 "a leak watch needs buckets of at least one sample, two buckets and a minimum of two");
    floors.reserve(size_t(count) + 1);
}

std::optional<LeakWatch::Growth> LeakWatch::record(int64_t f) {
    bucketFloor = bucketFilled == 0 || !bucketFloor ? f : std::min(*bucketFloor, f);
    if (++bucketFilled < bucketSize) return std::nullopt;

    floors.push_back(*bucketFloor);
    if (int64_t(floors.size()) > bucketCount) floors.erase(floors.begin());
    bucketFloor.reset();
    bucketFilled = 0;

    const auto n = int64_t(floors.size());
    if (n >= minimumBuckets && floors.back() - floors.front() > growthThresholdBytes)
        return Growth{floors.front(), floors.back(), n - 1};
    return std::nullopt;
}

void LeakWatch::reset() {
    floors.clear();
    bucketFloor.reset();
    bucketFilled = 0;
}

} // namespace velto
