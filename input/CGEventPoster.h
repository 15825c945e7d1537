#pragma once

// The one sink of pointer input: turns relative moves, absolute aims and reconciled button and modifier
// events into mouse events on an input injector, keeps the pointer inside the displays, counts multi-clicks
// and lets go of everything it holds on demand. Created once by the hub and lent to every session.

#include "VeltoCore/pointer/AimStabiliser.h"
#include "VeltoCore/pointer/SubpixelAccumulator.h"
#include "input/PointerPosting.h"

#include <array>
#include <mutex>

namespace velto {

class CGEventPoster final : public PointerPosting {
public:
    // The current click run of one button.
    struct ClickRun {
        int64_t count = 1;
        uint64_t atNanoseconds = 0;
        Vec2 position; // the pointer at the run's last press
        bool operator==(const ClickRun&) const = default;
    };

    static constexpr uint64_t clickRunNanoseconds = 500'000'000;
    static constexpr double clickRunPoints = 5.0;
    static constexpr uint64_t aimLifetimeNanoseconds = 800'000'000;
    // Used when no display can be read.
    static constexpr Rect fallbackDisplay = Rect::make(0, 0, 1920, 1080);

    // `source` must not be null; its clock stamps every event, click run and aim.
    explicit CGEventPoster(std::shared_ptr<InputInjector> source);
    CGEventPoster(const CGEventPoster&) = delete;
    CGEventPoster& operator=(const CGEventPoster&) = delete;

    std::shared_ptr<InputInjector> eventSource() const override { return source_; }
    bool isHoldingAnything() override;
    void gestureBegan() override;
    void gestureEnded() override;
    void move(Vec2 delta) override;
    void warp(double fractionX, double fractionY) override;
    void apply(const InputEvent& event) override;
    void releaseAll() override;
    void aimIdleCheck() override;
    std::optional<AimSnapshot> aimSnapshot() override;

    Vec2 currentPosition();
    // The union of the active displays, or the fallback display when there are none.
    Rect activeDisplayUnion();

private:
    struct LastAim {
        Vec2 position;
        uint64_t atNanoseconds = 0;
    };
    struct State {
        Vec2 position;
        ButtonMask heldButtons;
        ModifierMask modifiers;
        SubpixelAccumulator accumulator{1.0};
        Rect bounds;
        std::array<std::optional<ClickRun>, 3> clickRuns;
        AimStabiliser aim{10, 0.06, 2.0};
        std::optional<LastAim> lastAim;
    };

    void pressLocked(MouseButton button, bool held);
    void releaseLocked(MouseButton button);
    // New modifiers ride on the next event; lifted ones are let go of at once.
    void changeModifiersLocked(ModifierMask modifiers);
    // The move or drag event for the current position and held buttons; an aim also gives its fractions
    // of the main display.
    void postMotionLocked(Vec2 whole, std::optional<Vec2> aim = std::nullopt);

    const std::shared_ptr<InputInjector> source_;
    std::mutex mutex_;
    State state_;
};

} // namespace velto
