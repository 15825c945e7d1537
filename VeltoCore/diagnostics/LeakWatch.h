#pragma once

// Watches the memory footprint for a rising floor: the lowest sample of each bucket, compared
// between the oldest and the newest kept bucket, so short peaks are ignored.

#include <cstdint>
#include <optional>
#include <vector>

namespace velto {

struct LeakWatch {
    struct Growth {
        int64_t fromBytes = 0;
        int64_t toBytes = 0;
        int64_t overBuckets = 0;

        int64_t byBytes() const { return toBytes - fromBytes; }
        double byMegabytes() const { return double(byBytes()) / 1048576.0; }
        bool operator==(const Growth&) const = default;
    };

    int64_t bucketSize = 0;
    int64_t bucketCount = 0;
    int64_t growthThresholdBytes = 0;
    int64_t minimumBuckets = 0;
    std::optional<int64_t> bucketFloor;
    int64_t bucketFilled = 0;
    std::vector<int64_t> floors;

    // A bucket size below 1, a count below 2 or a minimum below 2 is a precondition failure.
    LeakWatch(int64_t bucketSize, int64_t bucketCount, int64_t growthThresholdBytes, int64_t minimumBuckets);

    // Growth is reported only by the sample that closes a bucket.
    std::optional<Growth> record(int64_t footprintBytes);
    void reset();

    bool operator==(const LeakWatch&) const = default;
};

} // namespace velto
