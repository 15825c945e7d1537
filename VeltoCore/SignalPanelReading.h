#pragma once

// What the diagnostics pane shows of a live session's signal: per-kind arrivals, the touch flag, the last
// point and the link verdict.

#include "VeltoCore/InputModel.h"
#include "VeltoCore/LinkDoctor.h"
#include "VeltoCore/SignalMonitor.h"

#include <optional>
#include <vector>

namespace velto {

struct SignalPanelReading {
    std::vector<SignalMonitor::Reading> readings;
    bool isTouchDown = false;
    std::optional<Vec2> lastPoint;
    LinkDoctor::Verdict verdict = LinkDoctor::GatheringEvidence{};

    bool operator==(const SignalPanelReading&) const = default;
};

} // namespace velto
