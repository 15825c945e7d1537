#include "input/CGEventPoster.h"

#include "VeltoCore/base/Precondition.h"
#include "VeltoCore/base/VeltoLog.h"
#include "input/ModifierFlagMapping.h"
#include "input/Saturating.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace velto {

namespace {

const Logger kPosterLog{kMacSubsystem, "poster"};

std::size_t index(MouseButton b) {
    return std::size_t(b);
}

// Lower bound wins on a degenerate range, so a display narrower than a point pins to its origin.
double clampTo(double v, double lower, double upper) {
    return std::max(lower, std::min(v, upper));
}

MouseEventType downType(MouseButton b) {
    switch (b) {
    case MouseButton::left:
        return MouseEventType::leftMouseDown;
    case MouseButton::right:
        return MouseEventType::rightMouseDown;
    case MouseButton::middle:
        break;
    }
    return MouseEventType::otherMouseDown;
}

MouseEventType upType(MouseButton b) {
    switch (b) {
    case MouseButton::left:
        return MouseEventType::leftMouseUp;
    case MouseButton::right:
        return MouseEventType::rightMouseUp;
    case MouseButton::middle:
        break;
    }
    return MouseEventType::otherMouseUp;
}

// A target on one axis from a unit value; the outermost hundredth snaps to the edge.
double axisTarget(double u, double minimum, double maximum) {
    if (u <= 0) return minimum;
    if (u > 1) return maximum;
    if (u <= 0.01) return minimum;
    if (u >= 0.99) return maximum;
    return minimum + u * (maximum - minimum);
}

// Where `v` lies between `minimum` and `maximum`, from 0 to 1; 0 on a display one point wide.
double fractionOf(double v, double minimum, double maximum) {
    return maximum > minimum ? (v - minimum) / (maximum - minimum) : 0;
}

// Near a display edge the stabiliser gives way, so the edge itself stays reachable.
double edgeBand(double stabilised, double target, double minimum, double maximum, double radius) {
    if (!(radius > 0) || !(minimum < maximum)) return target;
    const double d = std::min(target - minimum, maximum - target);
    if (d < radius) stabilised += (target - stabilised) * (1 - std::max(d, 0.0) / radius);
    return stabilised;
}

} // namespace

CGEventPoster::CGEventPoster(std::shared_ptr<InputInjector> source)
    : source_(std::move(source)) {
    precondition(source_ != nullptr, "an event poster needs an input injector");
    state_.position = source_->cursorLocation().value_or(Vec2::zero());
    state_.bounds = activeDisplayUnion();
}

Rect CGEventPoster::activeDisplayUnion() {
    const Rect u = source_->displayUnion();
    return u.isNull() ? fallbackDisplay : u;
}

bool CGEventPoster::isHoldingAnything() {
    std::lock_guard lock(mutex_);
    return !state_.heldButtons.isEmpty() || !state_.modifiers.isEmpty();
}

Vec2 CGEventPoster::currentPosition() {
    std::lock_guard lock(mutex_);
    return state_.position;
}

void CGEventPoster::gestureBegan() {
    std::lock_guard lock(mutex_);
    if (const auto cursor = source_->cursorLocation()) state_.position = *cursor;
    state_.bounds = activeDisplayUnion();
    state_.accumulator.reset();
}

void CGEventPoster::gestureEnded() {
    std::lock_guard lock(mutex_);
    state_.accumulator.reset();
}

void CGEventPoster::postMotionLocked(Vec2 whole, std::optional<Vec2> aim) {
    MouseEvent e;
    e.location = state_.position;
    e.aim = aim;
    std::optional<MouseButton> dragged;
    if (state_.heldButtons.contains(MouseButton::left)) {
        e.type = MouseEventType::leftMouseDragged;
        dragged = MouseButton::left;
    } else if (state_.heldButtons.contains(MouseButton::right)) {
        e.type = MouseEventType::rightMouseDragged;
        dragged = MouseButton::right;
    } else if (state_.heldButtons.contains(MouseButton::middle)) {
        e.type = MouseEventType::otherMouseDragged;
        dragged = MouseButton::middle;
    } else {
        e.type = MouseEventType::mouseMoved;
    }
    e.button = dragged.value_or(MouseButton::left);
    if (whole != Vec2::zero()) e.delta = MouseDelta{roundedInt32(whole.x), roundedInt32(whole.y)};
    if (dragged) {
        const auto& run = state_.clickRuns[index(*dragged)];
        e.clickState = std::max<int64_t>(run ? run->count : 1, 1);
    }
    e.flags = ModifierFlagMapping::flags(state_.modifiers);
    e.timestampNanoseconds = source_->uptimeNanoseconds();
    source_->post(e);
}

void CGEventPoster::move(Vec2 delta) {
    if (delta == Vec2::zero()) return;
    // A non-finite delta would leave the position undefined for every later event.
    if (!std::isfinite(delta.x) || !std::isfinite(delta.y)) return;
    std::lock_guard lock(mutex_);
    const Vec2 whole = state_.accumulator.take(delta);
    const Rect& b = state_.bounds;
    state_.position += delta;
    state_.position.x = clampTo(state_.position.x, b.minX(), b.maxX() - 1);
    state_.position.y = clampTo(state_.position.y, b.minY(), b.maxY() - 1);
    postMotionLocked(whole);
}

void CGEventPoster::warp(double fractionX, double fractionY) {
    if (!std::isfinite(fractionX) || !std::isfinite(fractionY)) return;
    const Rect main = source_->mainDisplayBounds().value_or(fallbackDisplay);
    const double right = main.maxX() - 1, bottom = main.maxY() - 1;
    std::lock_guard lock(mutex_);
    const double targetX = axisTarget(fractionX, main.minX(), right);
    const double targetY = axisTarget(fractionY, main.minY(), bottom);
    const Vec2 stabilised = state_.aim.stabilise(targetX, targetY);
    const double radius = state_.aim.radius();
    Vec2 next{edgeBand(stabilised.x, targetX, main.minX(), right, radius),
              edgeBand(stabilised.y, targetY, main.minY(), bottom, radius)};
    next.x = clampTo(next.x, main.minX(), right);
    next.y = clampTo(next.y, main.minY(), bottom);
    const Vec2 whole = state_.accumulator.take(next - state_.position);
    state_.position = next;
    state_.lastAim = LastAim{next, source_->uptimeNanoseconds()};
    postMotionLocked(whole,
                     Vec2{fractionOf(next.x, main.minX(), right), fractionOf(next.y, main.minY(), bottom)});
}

void CGEventPoster::pressLocked(MouseButton button, bool held) {
    state_.heldButtons.insert(ButtonMask(button));
    const ClickRun run = state_.clickRuns[index(button)].value_or(ClickRun{});
    const uint64_t now = source_->uptimeNanoseconds();
    const bool continues =
        run.atNanoseconds != 0 && now >= run.atNanoseconds &&
        now - run.atNanoseconds <= clickRunNanoseconds &&
        std::hypot(state_.position.x - run.position.x, state_.position.y - run.position.y) <= clickRunPoints;
    int64_t count = 1;
    if (continues) count = held ? run.count : run.count + 1;
    state_.clickRuns[index(button)] = ClickRun{count, now, state_.position};
    kPosterLog(fmt::format("press {} count {} {} continues={}", uint8_t(button), count,
                           held ? "hold" : "click", continues));
    MouseEvent e;
    e.type = downType(button);
    e.button = button;
    e.location = state_.position;
    e.clickState = std::max<int64_t>(count, 1);
    e.flags = ModifierFlagMapping::flags(state_.modifiers);
    e.timestampNanoseconds = now;
    source_->post(e);
}

void CGEventPoster::releaseLocked(MouseButton button) {
    state_.heldButtons.remove(ButtonMask(button));
    const auto& run = state_.clickRuns[index(button)];
    MouseEvent e;
    e.type = upType(button);
    e.button = button;
    e.location = state_.position;
    e.clickState = std::max<int64_t>(run ? run->count : 1, 1);
    e.flags = ModifierFlagMapping::flags(state_.modifiers);
    e.timestampNanoseconds = source_->uptimeNanoseconds();
    source_->post(e);
}

void CGEventPoster::changeModifiersLocked(ModifierMask modifiers) {
    const ModifierMask released = state_.modifiers.subtracting(modifiers);
    state_.modifiers = modifiers; // the following events carry them
    // A desktop that keeps modifier keys down between events lets go only when told: a modifier that was
    // lifted would otherwise stay pressed until the next pointer event, or for good when none comes.
    if (released.isEmpty()) return;
    source_->post(
        FlagsChangedEvent{ModifierFlagMapping::flagsAfterReleasing(source_->currentFlags(), released),
                          source_->uptimeNanoseconds()});
}

void CGEventPoster::apply(const InputEvent& event) {
    if (const auto* m = std::get_if<InputEvent::Move>(&event.value)) {
        move(m->delta);
        return;
    }
    std::lock_guard lock(mutex_);
    std::visit(
        [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, InputEvent::ButtonDown>)
                pressLocked(e.button, false);
            else if constexpr (std::is_same_v<T, InputEvent::ButtonHeldDown>)
                pressLocked(e.button, true);
            else if constexpr (std::is_same_v<T, InputEvent::ButtonUp>)
                releaseLocked(e.button);
            else if constexpr (std::is_same_v<T, InputEvent::ModifiersChanged>)
                changeModifiersLocked(e.modifiers);
        },
        event.value);
}

void CGEventPoster::releaseAll() {
    ButtonMask held;
    ModifierMask modifiers;
    std::array<std::optional<ClickRun>, 3> runs;
    Vec2 position;
    {
        std::lock_guard lock(mutex_);
        held = state_.heldButtons;
        modifiers = state_.modifiers;
        runs = state_.clickRuns;
        position = state_.position;
        state_.heldButtons = {};
        state_.modifiers = {};
        state_.accumulator.reset();
    }
    const EventFlags flags = ModifierFlagMapping::flagsAfterReleasing(source_->currentFlags(), modifiers);
    for (const MouseButton b : kAllMouseButtons) {
        if (!held.contains(b)) continue;
        const auto& run = runs[index(b)];
        MouseEvent e;
        e.type = upType(b);
        e.button = b;
        e.location = position;
        e.clickState = std::max<int64_t>(run ? run->count : 1, 1);
        e.flags = flags;
        e.timestampNanoseconds = source_->uptimeNanoseconds();
        source_->post(e);
    }
    if (!modifiers.isEmpty()) source_->post(FlagsChangedEvent{flags, source_->uptimeNanoseconds()});
}

void CGEventPoster::aimIdleCheck() {
    std::lock_guard lock(mutex_);
    if (!state_.lastAim) return;
    const uint64_t now = source_->uptimeNanoseconds();
    if (now > state_.lastAim->atNanoseconds && now - state_.lastAim->atNanoseconds > aimLifetimeNanoseconds) {
        state_.aim.reset();
        state_.lastAim.reset();
    }
}

std::optional<PointerPosting::AimSnapshot> CGEventPoster::aimSnapshot() {
    std::lock_guard lock(mutex_);
    if (!state_.lastAim) return std::nullopt;
    const uint64_t now = source_->uptimeNanoseconds();
    const uint64_t at = state_.lastAim->atNanoseconds;
    return AimSnapshot{state_.lastAim->position, now > at ? now - at : 0};
}

} // namespace velto
