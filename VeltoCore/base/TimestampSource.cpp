#include "VeltoCore/base/TimestampSource.h"

#include <time.h>

namespace velto {

int64_t continuousNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec));
}

LocalTimestamp SystemTimestampSource::now() const {
    return {continuousNanoseconds()};
}

LocalTimestamp ManualTimestampSource::now() const {
    std::lock_guard lock(mutex_);
    return {value_};
}

void ManualTimestampSource::set(int64_t nanoseconds) {
    std::lock_guard lock(mutex_);
    value_ = nanoseconds;
}

void ManualTimestampSource::advance(int64_t nanoseconds) {
    std::lock_guard lock(mutex_);
    value_ = int64_t(uint64_t(value_) + uint64_t(nanoseconds));
}

} // namespace velto
