#include "VeltoCore/pointer/InputReconciler.h"

namespace velto {

std::vector<InputEvent> InputReconciler::ingest(ButtonMask buttons, ModifierMask modifiers,
                                                PressCounters pressCounters, uint32_t sequence) {
    // Sequence numbers wrap: the gap is the modular difference read as a signed 32-bit number.
    int64_t gap = 1;
    if (lastSequence_) {
        gap = int32_t(uint32_t(sequence - *lastSequence_));
        if (gap < 1) {
            ++statistics_.framesDiscardedAsStale;
            return {};
        }
        statistics_.framesMissing += gap - 1;
    }
    lastSequence_ = sequence;
    ++statistics_.framesAccepted;

    std::vector<InputEvent> events;
    if (modifiers != activeModifiers_) {
        activeModifiers_ = modifiers;
        events.push_back(InputEvent::modifiersChanged(modifiers));
    }
    for (MouseButton button : kAllMouseButtons) {
        int presses = pressCounters.advance(counters_, button);
        // More presses than frames elapsed cannot be real; count what the frames could carry.
        if (presses > gap) {
            ++statistics_.implausiblePressCounts;
            presses = int(gap);
        }
        reconcile(button, buttons.contains(button), presses, events);
    }
    counters_ = pressCounters;
    return events;
}

void InputReconciler::reconcile(MouseButton button, bool isHeld, int presses,
                                std::vector<InputEvent>& events) {
    const bool wasHeld = heldButtons_.contains(button);
    if (presses == 0) {
        if (isHeld && !wasHeld) events.push_back(InputEvent::buttonHeldDown(button));
        if (!isHeld && wasHeld) events.push_back(InputEvent::buttonUp(button));
    } else {
        if (wasHeld) events.push_back(InputEvent::buttonUp(button));
        // Clicks whose frames were lost are replayed as whole clicks before the latest press.
        for (int i = 1; i < presses; ++i) {
            events.push_back(InputEvent::buttonDown(button));
            events.push_back(InputEvent::buttonUp(button));
        }
        events.push_back(InputEvent::buttonDown(button));
        if (!isHeld) events.push_back(InputEvent::buttonUp(button));
        statistics_.clicksRecovered += isHeld ? presses - 1 : presses;
    }
    if (isHeld)
        heldButtons_.insert(ButtonMask(button));
    else
        heldButtons_.remove(ButtonMask(button));
}

std::vector<InputEvent> InputReconciler::releaseAll() {
    std::vector<InputEvent> events;
    for (MouseButton button : kAllMouseButtons)
        if (heldButtons_.contains(button)) events.push_back(InputEvent::buttonUp(button));
    heldButtons_ = ButtonMask();
    if (!activeModifiers_.isEmpty()) {
        activeModifiers_ = ModifierMask();
        events.push_back(InputEvent::modifiersChanged(ModifierMask()));
    }
    return events;
}

void InputReconciler::resetSessionHistory() {
    lastSequence_.reset();
    counters_ = PressCounters();
}

} // namespace velto
