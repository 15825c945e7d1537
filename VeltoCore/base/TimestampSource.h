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

// Nanoseconds of CLOCK_BOOTTIME: monotonic, and it keeps counting while the machine is suspended, so a
// lifetime or deadline measured on it also runs out during a suspend.
int64_t continuousNanoseconds();

// continuousNanoseconds(), as every session, pairing window and liveness deadline reads the time.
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
