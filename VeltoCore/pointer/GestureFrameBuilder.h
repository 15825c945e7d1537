#pragma once

// The sending side of the touch stream: collects one pointer gesture's samples between two sends.

#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/wire/Messages.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto {

class GestureFrameBuilder {
public:
    // The content of the next pointer frame.
    struct Batch {
        uint32_t generation = 0;
        std::vector<PointerSample> samples;
        bool operator==(const Batch&) const = default;
    };

    GestureFrameBuilder() = default;
    // Continues the numbering after `lastGeneration`, as a sender does across reconnections.
    explicit GestureFrameBuilder(uint32_t lastGeneration)
        : generation_(lastGeneration) {}

    bool isActive() const { return referenceSeconds_.has_value(); }
    std::optional<uint32_t> currentGeneration() const;
    // Opens a gesture at `atSeconds`; samples still pending from an earlier one are dropped.
    uint32_t begin(double atSeconds);
    // A sample `displacement` from the gesture's origin; ignored without an open gesture, and ignored when
    // the time or the displacement is not finite (the receiver would refuse the whole frame for it).
    void addSample(Vec2 displacement, double atSeconds);
    // The newest samples, at most one frame's worth.
    std::optional<Batch> flush();
    // Closes the gesture; unsent samples are dropped.
    std::optional<uint32_t> end();

    uint32_t generation() const { return generation_; }
    std::optional<double> referenceSeconds() const { return referenceSeconds_; }
    const std::vector<PointerSample>& pending() const { return pending_; }

private:
    uint32_t generation_ = 0;
    std::optional<double> referenceSeconds_;
    std::vector<PointerSample> pending_;
};

} // namespace velto
