#pragma once

// Turns the button, modifier and press-counter state of sequenced pointer frames into discrete input events.

#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/wire/Messages.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto {

struct ReconcilerStatistics {
    int64_t framesAccepted = 0;
    int64_t framesDiscardedAsStale = 0;
    int64_t framesMissing = 0;
    int64_t clicksRecovered = 0;
    int64_t implausiblePressCounts = 0;

    bool operator==(const ReconcilerStatistics&) const = default;
};

class InputReconciler {
public:
    InputReconciler() = default;

    // The events one frame implies, in posting order; empty for a stale frame.
    std::vector<InputEvent> ingest(ButtonMask buttons, ModifierMask modifiers, PressCounters pressCounters,
                                   uint32_t sequence);
    // Reads only the frame's buttons, modifiers and press counters; `sequence` is its packet's.
    std::vector<InputEvent> ingest(const PointerFrame& frame, uint32_t sequence) {
        return ingest(frame.buttons, frame.modifiers, frame.pressCounters, sequence);
    }
    // Lets go of every held button, then of the modifiers.
    std::vector<InputEvent> releaseAll();
    // The next frame is judged like a first frame; held state and statistics stay.
    void resetSessionHistory();

    bool hasHeldState() const { return !heldButtons_.isEmpty() || !activeModifiers_.isEmpty(); }
    ButtonMask heldButtons() const { return heldButtons_; }
    ModifierMask activeModifiers() const { return activeModifiers_; }
    const ReconcilerStatistics& statistics() const { return statistics_; }
    PressCounters counters() const { return counters_; }
    std::optional<uint32_t> lastSequence() const { return lastSequence_; }

    bool operator==(const InputReconciler&) const = default;

private:
    void reconcile(MouseButton button, bool isHeld, int presses, std::vector<InputEvent>& events);

    ButtonMask heldButtons_;
    ModifierMask activeModifiers_;
    ReconcilerStatistics statistics_;
    PressCounters counters_;
    std::optional<uint32_t> lastSequence_;
};

} // namespace velto

template <> struct std::hash<velto::ReconcilerStatistics> {
    std::size_t operator()(const velto::ReconcilerStatistics& s) const noexcept {
        std::size_t seed = std::hash<int64_t>{}(s.framesAccepted);
        for (int64_t v :
             {s.framesDiscardedAsStale, s.framesMissing, s.clicksRecovered, s.implausiblePressCounts})
            velto::hashCombine(seed, std::hash<int64_t>{}(v));
        return seed;
    }
};
