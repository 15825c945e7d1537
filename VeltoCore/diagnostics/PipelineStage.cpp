#include "VeltoCore/diagnostics/PipelineStage.h"

namespace velto {

namespace {
constexpr std::array<std::string_view, kPipelineStageCount> kStageNames{
    "displayTick",       "flushDelivered",
    "flushDropped",      "frameSent",
    "sampleSent",        "sendFailed",
    "frameReceived",     "sampleReceived",
    "movePosted",        "glideTick",
    "moveDeferredStall", "moveDeferredBurst",
    "moveDeferredCap",   "frameFromRetiredGesture",
    "sampleArrivedLate", "frameWithoutMotion",
    "aimReceived",       "scrollReceived",
    "scrollPosted",      "momentumTick",
    "swipeReceived",
};
} // namespace

std::string_view rawValue(PipelineRole role) {
    return role == PipelineRole::sender ? "sender" : "receiver";
}

std::optional<PipelineRole> pipelineRoleFromRaw(std::string_view raw) {
    for (auto r : kAllPipelineRoles)
        if (rawValue(r) == raw) return r;
    return std::nullopt;
}

std::string_view rawValue(PipelineStage stage) {
    return kStageNames[size_t(stage)];
}

std::optional<PipelineStage> pipelineStageFromRaw(std::string_view raw) {
    for (auto s : kAllPipelineStages)
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

} // namespace velto
