#include "VeltoCore/wire/Messages.h"

#include <cmath>

namespace velto {

namespace {
bool passes(float v, FloatRange range) {
    return std::isfinite(v) && range.contains(v);
}
} // namespace

GestureTuningMessage GestureTuningMessage::from(const GestureThresholds& t) {
    return {float(t.singleTapMaximumTravelPoints), float(t.multiTapMaximumTravelPoints),
            float(t.dragConfirmationPoints),       float(t.swipeAxisLockPoints),
            float(t.swipeFullProgressPoints),      float(t.swipeCommitProgress),
            float(t.restingTravelPoints),          float(t.dragWindowSeconds),
            float(t.holdDragDelaySeconds)};
}

GestureThresholds GestureTuningMessage::thresholds() const {
    GestureThresholds t; // the seven unpublished values keep their defaults
    t.singleTapMaximumTravelPoints = singleTapMaximumTravelPoints;
    t.multiTapMaximumTravelPoints = multiTapMaximumTravelPoints;
    t.dragConfirmationPoints = dragConfirmationPoints;
    t.swipeAxisLockPoints = swipeAxisLockPoints;
    t.swipeFullProgressPoints = swipeFullProgressPoints;
    t.swipeCommitProgress = swipeCommitProgress;
    t.restingTravelPoints = restingTravelPoints;
    t.dragWindowSeconds = dragWindowSeconds;
    t.holdDragDelaySeconds = holdDragDelaySeconds;
    return t;
}

std::optional<std::string_view> GestureTuningMessage::wireViolation() const {
    if (!passes(singleTapMaximumTravelPoints, distanceRange)) return "gestureTuning.singleTap";
    if (!passes(multiTapMaximumTravelPoints, distanceRange)) return "gestureTuning.multiTap";
    if (!passes(dragConfirmationPoints, distanceRange)) return "gestureTuning.drag";
    if (!passes(swipeAxisLockPoints, distanceRange)) return "gestureTuning.axisLock";
    if (!passes(swipeFullProgressPoints, distanceRange)) return "gestureTuning.fullTravel";
    if (!passes(swipeCommitProgress, commitRange)) return "gestureTuning.commit";
    if (!passes(restingTravelPoints, distanceRange)) return "gestureTuning.resting";
    if (!passes(dragWindowSeconds, secondsRange)) return "gestureTuning.dragWindow";
    if (!passes(holdDragDelaySeconds, secondsRange)) return "gestureTuning.holdDragDelay";
    return std::nullopt;
}

std::optional<std::string_view> DeckAppearanceMessage::wireViolation() const {
    if (!passes(refraction, refractionRange)) return "deckAppearance.refraction";
    if (!passes(aberration, aberrationRange)) return "deckAppearance.aberration";
    if (!passes(specular, specularRange)) return "deckAppearance.specular";
    if (!passes(bevel, bevelRange)) return "deckAppearance.bevel";
    if (!passes(edgeLight, edgeLightRange)) return "deckAppearance.edgeLight";
    return std::nullopt;
}

DockRunningMessage DockRunningMessage::from(uint32_t generation, std::span<const DockSlot> slots,
                                            uint64_t microphone) {
    uint64_t running = 0;
    for (const DockSlot& s : slots)
        if (s.isRunning && s.slot < DockDeckMessage::maximumTotalSlots) running |= uint64_t(1) << s.slot;
    return {generation, running, microphone};
}

} // namespace velto
