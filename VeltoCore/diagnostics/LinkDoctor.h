#pragma once

// Judges a live link from its last five one-second samples: radio stalls, a phone capped by
// Low Power Mode, healthy, or not enough evidence yet.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velto {

class LinkDoctor {
public:
    struct Sample {
        int64_t worstGapMilliseconds = 0;
        int64_t pointerFramesPerSecond = 0;
        bool operator==(const Sample&) const = default;
    };

    struct RadioStalling {
        int64_t worstMilliseconds = 0;
        bool operator==(const RadioStalling&) const = default;
    };
    struct GatheringEvidence {
        bool operator==(const GatheringEvidence&) const = default;
    };
    struct Healthy {
        bool operator==(const Healthy&) const = default;
    };
    struct PhoneCappedAtSixty {
        bool operator==(const PhoneCappedAtSixty&) const = default;
    };
    struct PhoneCappedAtThirty {
        bool operator==(const PhoneCappedAtThirty&) const = default;
    };
    using Verdict =
        std::variant<RadioStalling, GatheringEvidence, Healthy, PhoneCappedAtSixty, PhoneCappedAtThirty>;

    static constexpr size_t windowLength = 5;
    static constexpr int64_t stallMilliseconds = 150;

    // The verdict's one-line text.
    static std::string summary(const Verdict& verdict);
    // Radio stalling and both Low Power Mode caps.
    static bool isDegraded(const Verdict& verdict);

    LinkDoctor();

    void note(Sample sample);
    Verdict verdict() const;
    // Empties the window; the cadence expectation stays.
    void reset() { window_.clear(); }

    const std::vector<Sample>& window() const { return window_; }
    // True when the phone was asked for the halved pace (about 60 frames a second is then healthy).
    bool expectsHalfCadence = false;

    bool operator==(const LinkDoctor&) const = default;

private:
    std::vector<Sample> window_;
};

} // namespace velto
