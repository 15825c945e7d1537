#pragma once

// The published SplitMix64 generator: reproducible faults from a seed.

#include <cstdint>
#include <limits>
#include <mutex>

namespace velto {

struct SplitMix64 {
    using result_type = uint64_t;

    uint64_t state;

    explicit constexpr SplitMix64(uint64_t seed)
        : state(seed) {}

    constexpr uint64_t next() {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // In [0, 1): the top 53 bits.
    constexpr double nextUnitInterval() { return double(next() >> 11) * 0x1.0p-53; }

    // UniformRandomBitGenerator, for the standard distributions.
    static constexpr uint64_t min() { return 0; }
    static constexpr uint64_t max() { return std::numeric_limits<uint64_t>::max(); }
    constexpr uint64_t operator()() { return next(); }
};

// One SplitMix64 shared by concurrent senders; every draw is one step under the lock.
class LockedGenerator {
public:
    explicit LockedGenerator(uint64_t seed)
        : generator_(seed) {}

    uint64_t next() {
        std::lock_guard lock(mutex_);
        return generator_.next();
    }
    double nextUnitInterval() {
        std::lock_guard lock(mutex_);
        return generator_.nextUnitInterval();
    }
    // At or below 0: false, at or above 1: true, neither drawing; otherwise one draw. NaN draws and is false.
    bool chance(double p) {
        if (p <= 0) return false;
        if (p >= 1) return true;
        return nextUnitInterval() < p;
    }

private:
    std::mutex mutex_;
    SplitMix64 generator_;
};

} // namespace velto
