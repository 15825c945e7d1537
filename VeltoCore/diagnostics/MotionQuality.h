#pragma once

// Per-period statistics of how pointer motion arrives (move sizes, arrival gaps, empty frames,
// dry spells), drained about once a second as one log line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto {

struct MotionQuality {
    // Moves smaller than this are negligible.
    static constexpr double meaningfulPoints = 0.1;

    std::vector<double> magnitudes;
    std::optional<double> lastArrivalSeconds;
    double worstArrivalGapSeconds = 0;
    int64_t emptyFrames = 0;
    std::optional<double> lastMeaningfulSeconds;
    std::optional<double> startedSeconds;
    double longestDrySpellSeconds = 0;
    int64_t negligibleFrames = 0;

    // Once per arriving pointer frame.
    void recordArrival(int64_t sampleCount, double atSeconds);
    // Once per pointer move derived from a frame, with the move's length in points.
    void record(double magnitude, double atSeconds);
    // The report line, or none when no move was recorded; starts a new period either way.
    std::optional<std::string> drain();

    bool operator==(const MotionQuality&) const = default;

private:
    void clearPeriod();
};

} // namespace velto
