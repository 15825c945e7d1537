#pragma once

// Where the core's "now" comes from: the raw monotonic clock in the product, a hand-set value in simulations.

#include "VeltoCore/base/Timestamp.h"

#include <cstdint>
#include <mutex>

namespace velto {

class TimestampSource {
public:
    virtual ~TimestampSource() = default;
    virtual LocalTimestamp now() const = 0;
    int64_t nanoseconds() const { return now().nanoseconds; }
};

// CLOCK_MONOTONIC_RAW, taken bit for bit as signed nanoseconds. On Linux this clock stops while the machine
// is suspended.
class SystemTimestampSource final : public TimestampSource {
public:
    LocalTimestamp now() const override;
};

class ManualTimestampSource final : public TimestampSource {
public:
    explicit ManualTimestampSource(int64_t nanoseconds = 0)
        : value_(nanoseconds) {}

    LocalTimestamp now() const override;
    void set(int64_t nanoseconds);
    // Wraps around on overflow.
    void advance(int64_t nanoseconds);

private:
    mutable std::mutex mutex_;
    int64_t value_;
};

} // namespace velto
