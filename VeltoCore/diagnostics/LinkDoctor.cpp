#include "VeltoCore/diagnostics/LinkDoctor.h"

#include <algorithm>

namespace velto {

std::string LinkDoctor::summary(const Verdict& verdict) {
    struct Text {
        std::string operator()(const RadioStalling& v) const {
            return "radio stalling - pauses up to " + std::to_string(v.worstMilliseconds) + "ms";
        }
        std::string operator()(const GatheringEvidence&) const { return "gathering evidence"; }
        std::string operator()(const Healthy&) const { return "healthy"; }
        std::string operator()(const PhoneCappedAtSixty&) const {
            return "phone sending at 60Hz - Low Power Mode";
        }
        std::string operator()(const PhoneCappedAtThirty&) const {
            return "phone sending at 30Hz - Low Power Mode under half-pace";
        }
    };
    return std::visit(Text{}, verdict);
}

bool LinkDoctor::isDegraded(const Verdict& verdict) {
    return std::holds_alternative<RadioStalling>(verdict) ||
           std::holds_alternative<PhoneCappedAtSixty>(verdict) ||
           std::holds_alternative<PhoneCappedAtThirty>(verdict);
}

LinkDoctor::LinkDoctor() {
    window_.reserve(windowLength + 1);
}

void LinkDoctor::note(Sample sample) {
    window_.push_back(sample);
    if (window_.size() > windowLength) window_.erase(window_.begin());
}

LinkDoctor::Verdict LinkDoctor::verdict() const {
    const auto n = int64_t(window_.size());
    if (n < 3) return GatheringEvidence{};
    const int64_t lower = expectsHalfCadence ? 22 : 45;
    const int64_t upper = expectsHalfCadence ? 38 : 75;

    int64_t stalls = 0, worstStall = 0, rateSum = 0;
    bool outsideCap = false;
    for (const auto& s : window_) {
        const bool stall = s.worstGapMilliseconds >= stallMilliseconds;
        if (stall) {
            ++stalls;
            worstStall = std::max(worstStall, s.worstGapMilliseconds);
        }
        rateSum += s.pointerFramesPerSecond;
        if (stall || s.pointerFramesPerSecond < lower || s.pointerFramesPerSecond > upper) outsideCap = true;
    }
    // Stalls while the pointer is idle are not radio trouble.
    if (stalls >= 3 && rateSum / n >= lower) return RadioStalling{worstStall};
    if (outsideCap) return Healthy{};
    if (expectsHalfCadence) return PhoneCappedAtThirty{};
    return PhoneCappedAtSixty{};
}

} // namespace velto
