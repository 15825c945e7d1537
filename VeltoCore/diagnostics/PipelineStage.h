#pragma once

// The counted events of the pointer pipeline, on the sending (phone) and receiving (desktop) side.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto {

enum class PipelineRole : uint8_t { sender, receiver };
inline constexpr std::array<PipelineRole, 2> kAllPipelineRoles{PipelineRole::sender, PipelineRole::receiver};
std::string_view rawValue(PipelineRole role);
std::optional<PipelineRole> pipelineRoleFromRaw(std::string_view raw);

enum class PipelineStage : uint8_t {
    displayTick,
    flushDelivered,
    flushDropped,
    frameSent,
    sampleSent,
    sendFailed,
    frameReceived,
    sampleReceived,
    movePosted,
    glideTick,
    moveDeferredStall,
    moveDeferredBurst,
    moveDeferredCap,
    frameFromRetiredGesture,
    sampleArrivedLate,
    frameWithoutMotion,
    aimReceived,
    scrollReceived,
    scrollPosted,
    momentumTick,
    swipeReceived,
};
inline constexpr size_t kPipelineStageCount = 21;
inline constexpr std::array<PipelineStage, kPipelineStageCount> kAllPipelineStages = [] {
    std::array<PipelineStage, kPipelineStageCount> all{};
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = PipelineStage(i);
    return all;
}();

std::string_view rawValue(PipelineStage stage);
// Exact, case-sensitive match of a case name.
std::optional<PipelineStage> pipelineStageFromRaw(std::string_view raw);
// The first six stages are the sender's.
constexpr PipelineRole role(PipelineStage stage) {
    return uint8_t(stage) <= uint8_t(PipelineStage::sendFailed) ? PipelineRole::sender
                                                                : PipelineRole::receiver;
}

} // namespace velto
