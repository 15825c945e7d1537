#pragma once

// Counts pipeline stage events over windows of about one second.

#include "VeltoCore/diagnostics/PipelineStage.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velto {

// One closed window: the counts (absent stages read 0) and the window's real length.
struct PipelineReading {
    std::array<int64_t, kPipelineStageCount> counts{};
    double seconds = 0;

    int64_t count(PipelineStage stage) const { return counts[size_t(stage)]; }
    // Per second; 0 when the window has no length.
    double rate(PipelineStage stage) const;
    // "name N/s" for each of the role's stages with a positive count, joined by " · "; "idle" when none.
    std::string summary(PipelineRole role) const;

    bool operator==(const PipelineReading&) const = default;
};

struct RateMeter {
    double windowSeconds = 1.0;
    std::array<int64_t, kPipelineStageCount> counts{};
    std::optional<double> windowStartSeconds;

    explicit RateMeter(double windowSeconds)
        : windowSeconds(windowSeconds) {}

    // Allocation-free; does not look at time.
    void count(PipelineStage stage, int64_t amount) { counts[size_t(stage)] += amount; }
    // The first call only opens a window (dropping earlier counts); later calls close it once it has run.
    std::optional<PipelineReading> harvest(double nowSeconds);

    bool operator==(const RateMeter&) const = default;
};

} // namespace velto
