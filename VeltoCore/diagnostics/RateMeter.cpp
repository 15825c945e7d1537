#include "VeltoCore/diagnostics/RateMeter.h"

#include <cmath>
#include <fmt/format.h>

namespace velto {

double PipelineReading::rate(PipelineStage stage) const {
    if (!(seconds > 0)) return 0;
    return double(count(stage)) / seconds;
}

std::string PipelineReading::summary(PipelineRole r) const {
    std::string out;
    for (auto stage : kAllPipelineStages) {
        if (role(stage) != r || count(stage) <= 0) continue;
        if (!out.empty()) out += " \u00b7 ";
        fmt::format_to(std::back_inserter(out), "{} {}/s", rawValue(stage), std::llround(rate(stage)));
    }
    return out.empty() ? "idle" : out;
}

std::optional<PipelineReading> RateMeter::harvest(double now) {
    if (!windowStartSeconds) {
        windowStartSeconds = now;
        counts.fill(0);
        return std::nullopt;
    }
    const double elapsed = now - *windowStartSeconds;
    if (elapsed < windowSeconds) return std::nullopt;
    PipelineReading reading{counts, elapsed};
    windowStartSeconds = now;
    counts.fill(0);
    return reading;
}

} // namespace velto
