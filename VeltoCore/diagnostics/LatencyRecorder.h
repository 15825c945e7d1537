#pragma once

// Per-frame input delays of one live session: a fixed ring filled on the frame path and
// read as sorted snapshots from the status loop.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velto {

// A sorted copy of a recorder's ring.
struct LatencySnapshot {
    std::vector<int64_t> sortedNanoseconds;
    int64_t deliveredCount = 0;
    int64_t lostCount = 0;

    int64_t count() const { return int64_t(sortedNanoseconds.size()); }
    double lossRate() const;
    // Nearest rank of a fraction, clamped into 0...1; none when empty or the fraction is not a number.
    std::optional<int64_t> percentile(double fraction) const;
    std::optional<int64_t> p50() const { return percentile(0.5); }
    std::optional<int64_t> p95() const { return percentile(0.95); }
    std::optional<int64_t> p99() const { return percentile(0.99); }
    std::optional<int64_t> minimum() const;
    std::optional<int64_t> maximum() const;
    std::optional<double> mean() const;
    std::optional<int64_t> jitter() const;

    bool operator==(const LatencySnapshot&) const = default;
};

class LatencyRecorder {
public:
    // The live session's ring size.
    static constexpr int64_t sessionCapacity = 4096;

    // A capacity below 1 is a precondition failure.
    explicit LatencyRecorder(int64_t capacity);
    LatencyRecorder(const LatencyRecorder&) = delete;
    LatencyRecorder& operator=(const LatencyRecorder&) = delete;

    int64_t capacity() const { return capacity_; }

    // Constant time and allocation-free; any thread.
    void record(int64_t nanoseconds, bool delivered);
    LatencySnapshot snapshot() const;
    void reset();

private:
    const int64_t capacity_;
    mutable std::mutex mutex_;
    std::unique_ptr<int64_t[]> samples_;
    std::unique_ptr<bool[]> delivered_;
    int64_t writeIndex_ = 0;
    int64_t filled_ = 0;
    int64_t lostCount_ = 0;
};

} // namespace velto
