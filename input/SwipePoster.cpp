#include "input/SwipePoster.h"

#include "VeltoCore/base/Precondition.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/runtime/TaskHandle.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <fmt/printf.h>

namespace velto {

namespace {

const Logger kSwipeLog{kMacSubsystem, "swipe"};

double secondsOf(uint64_t nanoseconds) {
    return double(nanoseconds) / 1e9;
}

} // namespace

std::shared_ptr<SwipePoster> SwipePoster::make(std::shared_ptr<InputInjector> source,
                                               std::function<bool()> isOverlayOnScreen,
                                               SystemShortcut shortcuts, WalkRunner walks) {
    return std::shared_ptr<SwipePoster>(new SwipePoster(std::move(source), std::move(isOverlayOnScreen),
                                                        std::move(shortcuts), std::move(walks)));
}

SwipePoster::SwipePoster(std::shared_ptr<InputInjector> source, std::function<bool()> isOverlayOnScreen,
                         SystemShortcut shortcuts, WalkRunner walks)
    : source_(std::move(source))
    , isOverlayOnScreen_(std::move(isOverlayOnScreen))
    , shortcuts_(std::move(shortcuts))
    , walks_(std::move(walks)) {
    precondition(source_ != nullptr, "a swipe poster needs an input injector");
    precondition(walks_.clock != nullptr && bool(walks_.executor), "a swipe poster needs a clock to walk on");
}

std::string SwipePoster::walkPlanText(double target) {
    // The shortest form that reads back as the same number, with at least one fractional digit.
    std::string number = fmt::format("{}", target);
    if (std::isfinite(target) && number.find_first_of(".e") == std::string::npos) number += ".0";
    return "walk-to-" + number;
}

void SwipePoster::setCanInitiateApplicationWindows(bool can) {
    std::lock_guard lock(mutex_);
    arbiter_.canInitiateApplicationWindows = can;
}

SwipeGenerationFence SwipePoster::generations() {
    std::lock_guard lock(mutex_);
    return generations_;
}

SwipeArbiter SwipePoster::arbiter() {
    std::lock_guard lock(mutex_);
    return arbiter_;
}

OverlayTracker SwipePoster::overlay() {
    std::lock_guard lock(mutex_);
    return overlay_;
}

uint64_t SwipePoster::walkGeneration() {
    std::lock_guard lock(mutex_);
    return walkGeneration_;
}

void SwipePoster::postDockSwipe(SwipeAxis axis, double progress, GesturePhase phase) {
    source_->post(DockSwipeEvent{axis, progress, phase, source_->uptimeNanoseconds()});
}

void SwipePoster::pressApplicationWindows() {
    shortcuts_.press(SystemShortcut::Identifier::applicationWindows, *source_);
}

void SwipePoster::apply(const SwipeFrame& frame) {
    const uint32_t g = frame.generation;
    bool retired, isNew;
    {
        std::lock_guard lock(mutex_);
        retired = generations_.isRetired(g);
        isNew = generations_.active != g;
    }
    if (retired) {
        kSwipeLog(fmt::format("discarding late frame for retired generation={}", g));
        return;
    }
    // The probe asks the desktop, so it runs outside the lock, and only for a new swipe.
    const bool observed = isNew && isOverlayOnScreen_ ? isOverlayOnScreen_() : false;
    const double now = secondsOf(source_->uptimeNanoseconds());
    const double p = double(frame.progress);
    bool post = false, press = false;
    GesturePhase phase = GesturePhase::changed;
    {
        std::lock_guard lock(mutex_);
        if (generations_.isRetired(g)) return; // finished meanwhile
        lastFrameAtSeconds_ = now;
        if (generations_.active != g) {
            generations_.active = g;
            axis_ = frame.axis;
            ++walkGeneration_; // any running walk stops
            arbiter_.begin(frame.axis, p, overlay_.isShowing(observed, now));
            // A swipe that opens the overview.
            if (frame.axis == SwipeAxis::vertical && p < 0) overlay_.recordOpenRequest(now);
            phase = GesturePhase::began;
        }
        progress_ = p;
        if (arbiter_.current() == SwipeArbiter::Strategy::interactive)
            post = true;
        else if (arbiter_.current() == SwipeArbiter::Strategy::deferredApplicationWindows)
            press = arbiter_.commitIfReady(p);
    }
    if (post) postDockSwipe(frame.axis, p, phase);
    if (press) pressApplicationWindows();
}

void SwipePoster::finish(std::optional<uint32_t> generation, bool committed) {
    const uint64_t nowNs = source_->uptimeNanoseconds();
    SwipeArbiter::Strategy strategy;
    SwipeAxis axis;
    double p;
    bool fire;
    double last;
    {
        std::lock_guard lock(mutex_);
        if (generation) {
            generations_.retire(*generation);
            if (generations_.active != generation) return;
        } else {
            if (!generations_.active) return;
            generations_.retire(*generations_.active);
        }
        generations_.active.reset();
        if (!axis_ || !arbiter_.isActive()) {
            axis_.reset();
            progress_ = 0;
            return;
        }
        strategy = *arbiter_.current();
        axis = *axis_;
        p = progress_;
        fire = arbiter_.end(p, committed);
        last = lastFrameAtSeconds_;
        axis_.reset();
        progress_ = 0;
    }
    if (strategy == SwipeArbiter::Strategy::deferredApplicationWindows) {
        if (fire) pressApplicationWindows();
        return;
    }
    const double age = std::max(secondsOf(nowNs) - last, 0.0);
    enum class Plan { cancel, end, walk } plan;
    double target = 0;
    std::string planText;
    if (!committed) {
        plan = Plan::cancel;
        planText = "cancel";
    } else if (age >= walkMinimumAgeSeconds && std::fabs(p) >= walkMinimumProgress) {
        plan = Plan::walk;
        target = p > 0 ? std::ceil(p) : std::floor(p);
        planText = walkPlanText(target);
    } else {
        plan = Plan::end;
        planText = "end";
    }
    kSwipeLog(fmt::sprintf("finish axis=%u committed=%s progress=%.*f age=%.*f plan=%s", unsigned(axis),
                           committed ? "true" : "false", 3, p, 3, age, planText));
    switch (plan) {
    case Plan::cancel:
        postDockSwipe(axis, p, GesturePhase::cancelled);
        break;
    case Plan::end:
        postDockSwipe(axis, p, GesturePhase::ended);
        break;
    case Plan::walk:
        startWalk(axis, p, target);
        break;
    }
}

void SwipePoster::startWalk(SwipeAxis axis, double from, double to) {
    uint64_t token;
    {
        std::lock_guard lock(mutex_);
        token = ++walkGeneration_;
    }
    TaskHandle::spawn(walks_.executor, "swipe walk",
                      walk(weak_from_this(), walks_.clock, token, axis, from, to), kSwipeLog);
}

asio::awaitable<void> SwipePoster::walk(std::weak_ptr<SwipePoster> weak, std::shared_ptr<SleepClock> clock,
                                        uint64_t token, SwipeAxis axis, double from, double to) {
    bool interrupted = false;
    for (int k = 1; k <= walkSteps; ++k) {
        // An interrupted wait counts as elapsed; once cancelled, the remaining steps follow at once.
        if (!interrupted)
            interrupted = !co_await sleepQuietly(*clock, clock->now().advanced(walkStepInterval));
        const auto self = weak.lock();
        if (!self) co_return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->walkGeneration_ != token) co_return;
        }
        const double remaining = 1 - double(k) / walkSteps;
        self->postDockSwipe(axis, from + (to - from) * (1 - remaining * remaining * remaining),
                            GesturePhase::changed);
    }
    const auto self = weak.lock();
    if (!self) co_return;
    {
        std::lock_guard lock(self->mutex_);
        if (self->walkGeneration_ != token) co_return;
    }
    self->postDockSwipe(axis, to, GesturePhase::ended);
}

} // namespace velto
