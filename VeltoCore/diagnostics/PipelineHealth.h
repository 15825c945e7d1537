#pragma once

// Rules that turn one closed window of pipeline counts and its resource figures into complaints.

#include "VeltoCore/diagnostics/HitchMonitor.h"
#include "VeltoCore/diagnostics/LeakWatch.h"
#include "VeltoCore/diagnostics/RateMeter.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

struct PipelineComplaint {
    enum class Severity : uint8_t { warning, stalled };

    Severity severity = Severity::warning;
    std::string message;

    bool operator==(const PipelineComplaint&) const = default;
};
std::string_view rawValue(PipelineComplaint::Severity severity);
std::optional<PipelineComplaint::Severity> pipelineComplaintSeverityFromRaw(std::string_view raw);

struct PipelineHealth {
    static constexpr double expectedDisplayRate = 120;

    // The receiver rules for `receiver` (the display rate is then unused), the sender rules for `sender`.
    static std::vector<PipelineComplaint> complaints(const PipelineReading& reading, PipelineRole role,
                                                     double expectedDisplayRate);
    // Memory-floor growth, tick hitches and CPU above 90% of a core, in that order.
    static std::vector<PipelineComplaint> resourceComplaints(const HitchReading& hitches,
                                                             std::optional<double> busyness,
                                                             const std::optional<LeakWatch::Growth>& growth);
};

} // namespace velto
