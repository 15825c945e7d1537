#pragma once

// Three-finger swipes: replays the phone's swipe progress to the desktop as dock-swipe gesture events
// (switching Spaces horizontally, Mission Control and App Exposé vertically), fences off frames of finished
// swipes, remembers a just-requested overview, and when a committed swipe's frames stopped arriving early,
// walks the progress on to the next whole page itself in 16 eased steps.

#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/wire/GestureTypes.h"
#include "VeltoCore/wire/Messages.h"
#include "input/InputInjector.h"
#include "input/OverlayTracker.h"
#include "input/SwipeArbiter.h"
#include "input/SwipeGenerationFence.h"
#include "input/SystemShortcut.h"

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velto {

class SwipePoster : public std::enable_shared_from_this<SwipePoster> {
public:
    static constexpr double commitProgress = 0.25;
    static constexpr double overlayBlindWindowSeconds = 0.3;
    static constexpr int walkSteps = 16;
    static constexpr Duration walkStepInterval = std::chrono::milliseconds(8);
    static constexpr double walkMinimumAgeSeconds = 0.08;
    static constexpr double walkMinimumProgress = 0.05;

    // Where the walk runs: a serial executor and the clock it sleeps on.
    struct WalkRunner {
        asio::any_io_executor executor;
        std::shared_ptr<SleepClock> clock;
    };

    // `source` must not be null; `isOverlayOnScreen` may be empty (never showing). Shared, so a running walk
    // can hold the poster weakly.
    static std::shared_ptr<SwipePoster> make(std::shared_ptr<InputInjector> source,
                                             std::function<bool()> isOverlayOnScreen,
                                             SystemShortcut shortcuts, WalkRunner walks);

    void apply(const SwipeFrame& frame);
    // Ends `generation` (or, without one, whatever swipe is active): committed swipes complete, others
    // cancel.
    void finish(std::optional<uint32_t> generation, bool committed);

    // The plan text of a finished interactive swipe, as logged.
    static std::string walkPlanText(double target);

    // The session's poster keeps the default (true), so every swipe is interactive.
    void setCanInitiateApplicationWindows(bool can);

    // Read under the lock, for tests and diagnostics.
    SwipeGenerationFence generations();
    SwipeArbiter arbiter();
    OverlayTracker overlay();
    uint64_t walkGeneration();

protected:
    SwipePoster(std::shared_ptr<InputInjector> source, std::function<bool()> isOverlayOnScreen,
                SystemShortcut shortcuts, WalkRunner walks);

private:
    void postDockSwipe(SwipeAxis axis, double progress, GesturePhase phase);
    void pressApplicationWindows();
    void startWalk(SwipeAxis axis, double from, double to);
    static asio::awaitable<void> walk(std::weak_ptr<SwipePoster> weak, std::shared_ptr<SleepClock> clock,
                                      uint64_t token, SwipeAxis axis, double from, double to);

    const std::shared_ptr<InputInjector> source_;
    const std::function<bool()> isOverlayOnScreen_;
    const SystemShortcut shortcuts_;
    const WalkRunner walks_;

    std::mutex mutex_;
    SwipeGenerationFence generations_;
    std::optional<SwipeAxis> axis_;
    double progress_ = 0;
    SwipeArbiter arbiter_{commitProgress, true};
    OverlayTracker overlay_{overlayBlindWindowSeconds};
    double lastFrameAtSeconds_ = 0;
    uint64_t walkGeneration_ = 0;
};

} // namespace velto
