/*
 * Turns one phone session's decoded messages into pointer, scroll, swipe, pinch and shortcut
 * input, and lets go of all of it when the link ends or falls silent. A pointer frame passes
 * through the button reconciler, the gesture processor, the upsampler and the smoother, which
 * leave lists of decisions that are posted once the lock is free; the tick later posts what those
 * stages held back. Session state is guarded by mutex_, and poster_ is called only with that lock
 * released. Input and ticks also hold inputGate_ shared, while end() takes it exclusively, so no
 * gated input is applied once the session has ended.
 */
#include "input/LinkSession.h"

#include "VeltoCore/base/Precondition.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/diagnostics/ProcessResources.h"
#include "input/Saturating.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fmt/printf.h>

namespace velto {

namespace {

const Logger kPointerLog{kMacSubsystem, "pointer"};

// A switch is on only when its variable is exactly "1".
bool switchedOn(const char* name) {
    // getenv gives null for an unset variable, so that is tested before strcmp reads it. "true" or
    // "01" leaves the switch off.
    const char* value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}

// Per-thread lists reused by every call, so the hot paths allocate nothing once warm. Each path has its
// own, and none is held across a call into another path.
struct FrameScratch {
    std::vector<PointerDecision> decisions;
    std::vector<PointerDecision> preMoves;
    std::vector<PointerDecision> frameMoves;
    std::vector<Vec2> upsample;
};
thread_local FrameScratch frameScratch;
thread_local std::vector<PointerDecision> boundaryScratch;
thread_local std::vector<PointerDecision> boundaryDecisions;
thread_local std::vector<PointerDecision> tickScratch;

// False for NaN as well as for either infinity, on either axis.
bool isFinite(Vec2 v) {
    return std::isfinite(v.x) && std::isfinite(v.y);
}

// now − (sentAt − offset), or none when the phone's stamp puts it outside 64 bits.
std::optional<int64_t> oneWayLatency(std::optional<int64_t> offset, uint64_t sentAt, int64_t now) {
    if (!offset) return std::nullopt;
    int64_t sentLocally = 0, latency = 0;
    if (__builtin_sub_overflow(RemoteTimestamp::fromWire(sentAt).nanoseconds, *offset, &sentLocally))
        return std::nullopt;
    if (__builtin_sub_overflow(now, sentLocally, &latency)) return std::nullopt;
    return latency;
}

// The clock is read before the lock, so another caller may have noted a later arrival meanwhile.
int64_t silenceSince(const LivenessMonitor& monitor, int64_t now) {
    // A later arrival would make the silence negative; it counts as none.
    return std::max<int64_t>(monitor.silenceNanoseconds(LocalTimestamp{now}), 0);
}

std::optional<SystemShortcut::Identifier> shortcutFor(JoystickCommand command) {
    using Id = SystemShortcut::Identifier;
    switch (command) {
    case JoystickCommand::spaceLeft:
        return Id::moveLeftSpace;
    case JoystickCommand::spaceRight:
        return Id::moveRightSpace;
    case JoystickCommand::missionControl:
        return Id::missionControl;
    case JoystickCommand::applicationWindows:
        return Id::applicationWindows;
    }
    return std::nullopt;
}

// Checks a pointer inside the initialiser list, before later members such as scroll_ dereference
// it. A check in the constructor body would come too late.
template <typename T> std::shared_ptr<T> required(std::shared_ptr<T> p, const char* what) {
    precondition(p != nullptr, what);
    return p;
}

} // namespace

// The monitor is given the construction time, so silence is counted from there until a first
// message arrives. The curve set here is a starting value: the constructor's body replaces it
// unless the legacy curve is asked for.
LinkSession::State::State(LocalTimestamp now)
    : processor(AccelerationCurve::trackpad(), OneEuroFilter(1.0, 0.03, 1.0), 30'000'000)
    , monitor(livenessTimeout, heartbeatInterval, now) {}

// The initialisers depend on each other: scroll_, swipe_ and magnification_ take their event
// source from poster_, and state_ takes its start time from timestamps_. Those two must therefore
// stay declared ahead of their users in the class. The overlay is captured by the swipe poster's
// closure and may be null, which reads as not on screen.
LinkSession::LinkSession(std::shared_ptr<PointerPosting> poster, std::shared_ptr<TimestampSource> timestamps,
                         Emit emitTrace, Desktop desktop)
    : poster_(required(std::move(poster), "a link session needs an event poster"))
    , timestamps_(required(std::move(timestamps), "a link session needs a clock"))
    , shortcuts_(desktop.shortcuts)
    , trace_(PipelineRole::receiver, 1.0, 120.0, &ProcessResources::sample, std::move(emitTrace))
    , scroll_(poster_->eventSource())
    , swipe_(SwipePoster::make(
          poster_->eventSource(), [overlay = desktop.overlay] { return overlay && overlay->isOnScreen(); },
          desktop.shortcuts, desktop.walks))
    , magnification_(poster_->eventSource())
    , state_(timestamps_->now()) {
    rawPointer_ = switchedOn("VELTO_RAW_POINTER");
    if (rawPointer_) kPointerLog("pointer smoothing bypassed: injecting every frame raw");
    // Raw mode also rules out upsampling, since holding motion back for later ticks would defeat
    // it.
    upsamples_ = !rawPointer_ && !switchedOn("VELTO_NO_UPSAMPLE");
    if (!upsamples_) kPointerLog("frame upsampling off: slow-wire frames inject on arrival");
    state_.smoother.defersToGlide = !rawPointer_;
    // Per-sample moves are asked for only when the upsampler is there to take them as a list;
    // otherwise each move goes straight to the smoother.
    state_.processor.emitsPerSampleMoves = upsamples_;
    if (switchedOn("VELTO_LEGACY_CURVE"))
        kPointerLog("acceleration: legacy sigmoid curve, by request");
    else
        state_.processor.curve = AccelerationCurve::appleTrackpad();
}

int64_t LinkSession::now() const {
    return timestamps_->now().nanoseconds;
}

// Returns a copy taken under the lock, so the caller sees one consistent moment and holds no
// reference into live state.
LinkSession::State LinkSession::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// The caller must hold mutex_. Code that does not hold it calls noteInbound(), which takes the
// lock itself.
void LinkSession::markAliveLocked(int64_t now) {
    state_.monitor.noteInbound(LocalTimestamp{now});
}

void LinkSession::noteInbound() {
    const int64_t t = now();
    std::lock_guard lock(mutex_);
    markAliveLocked(t);
}

// Feeds the signal readings only; it does not mark the link alive, so it cannot stand in for
// noteInbound().
void LinkSession::noteSignal(MessageType type) {
    const double t = seconds(now());
    std::lock_guard lock(mutex_);
    state_.signals.saw(type, t);
}

// ---- Pointer frames, boundaries and the display tick ----

void LinkSession::queueSmoothed(Vec2 delta, double t, DecisionList& into) {
    // A non-finite delta would poison the smoother's debt for the rest of the gesture.
    if (!isFinite(delta)) return;
    // Needs mutex_ held, as the smoother is shared by frames, boundaries and ticks. Only an inject
    // decision adds to the list. A deferred delta stays with the smoother, to come out through its
    // tick or when the gesture finishes, so the three deferral cases are merely counted.
    const auto decision = state_.smoother.movement(delta, t);
    switch (decision.kind) {
    case MotionSmoother::Decision::Kind::inject:
        into.push_back(PointerDecision::move(decision.delta));
        break;
    case MotionSmoother::Decision::Kind::deferredToGlideByStall:
        trace_.count(PipelineStage::moveDeferredStall, 1);
        kPointerLog(fmt::format("stall {}ms", truncatedMilliseconds(state_.smoother.lastStallSeconds())));
        break;
    case MotionSmoother::Decision::Kind::deferredToGlideByBurst:
        trace_.count(PipelineStage::moveDeferredBurst, 1);
        break;
    case MotionSmoother::Decision::Kind::deferredToGlideByCap:
        trace_.count(PipelineStage::moveDeferredCap, 1);
        break;
    }
}

// Must run with mutex_ released, and keeps the list's order so that a gesture's begin and end
// enclose its moves. The poster makes no difference between an ended and a cancelled gesture: by
// now the cancelled one's motion has already been dealt with in the list.
void LinkSession::postQueued(const DecisionList& list) {
    for (const auto& d : list) {
        switch (d.kind) {
        case PointerDecision::Kind::move:
            poster_->move(d.delta);
            trace_.count(PipelineStage::movePosted, 1);
            break;
        case PointerDecision::Kind::gestureBegan:
            poster_->gestureBegan();
            break;
        case PointerDecision::Kind::gestureEnded:
        case PointerDecision::Kind::gestureCancelled:
            poster_->gestureEnded();
            break;
        }
    }
}

// The work falls into two halves: under mutex_ the frame is turned into button events and move
// lists, then with the lock released they are posted in a fixed order. The shared gate is held
// across both, so end() cannot release the buttons between them and have this frame press one
// again afterwards.
void LinkSession::ingest(const PointerFrame& frame, uint32_t sequence, uint64_t sentAt) {
    std::shared_lock gate(inputGate_);
    if (ended_) return;
    FrameScratch& s = frameScratch;
    // The lists outlive the call and still hold this thread's previous frame, which would be
    // posted again if they were not cleared.
    s.decisions.clear();
    s.preMoves.clear();
    s.frameMoves.clear();
    s.upsample.clear();
    std::vector<InputEvent> events;
    std::optional<std::string> qualityLine;
    std::optional<int64_t> latency;

    // One clock reading serves liveness, smoothing, statistics and latency, so waiting for the
    // lock does not add to the latency.
    const int64_t nowNs = now();
    {
        std::lock_guard lock(mutex_);
        markAliveLocked(nowNs);
        state_.framesSeen += 1;
        const double t = seconds(nowNs);
        trace_.count(PipelineStage::frameReceived, 1);
        state_.quality.recordArrival(int64_t(frame.samples.size()), t);
        if (!frame.samples.empty())
            state_.signals.point({double(frame.samples.back().x), double(frame.samples.back().y)});
        trace_.count(PipelineStage::sampleReceived, int64_t(frame.samples.size()));

        // The reconciler runs first because its answer decides whether waiting motion must be
        // flushed ahead of the button changes.
        events = state_.reconciler.ingest(frame, sequence);
        // Motion still waiting in the upsampler reaches the system before this frame's button changes.
        if (upsamples_ && !events.empty()) {
            // Kept apart from frameMoves because events may have to go between the two lists.
            if (const auto pending = state_.upsampler.drain()) queueSmoothed(*pending, t, s.preMoves);
        }

        // A copy, since processing the frame moves the totals on. With 4 late samples before and 6
        // after, this frame counts 2; a reference into the processor would show no difference.
        const auto before = state_.processor.discards();
        state_.processor.process(frame, s.decisions);
        const auto& after = state_.processor.discards();
        trace_.count(PipelineStage::frameFromRetiredGesture,
                     after.framesFromRetiredGesture - before.framesFromRetiredGesture);
        trace_.count(PipelineStage::sampleArrivedLate,
                     after.samplesArrivingLate - before.samplesArrivingLate);
        trace_.count(PipelineStage::frameWithoutMotion,
                     after.framesWithoutMotion - before.framesWithoutMotion);

        bool handledMotion = false;
        for (const auto& d : s.decisions) {
            switch (d.kind) {
            case PointerDecision::Kind::gestureBegan:
                state_.smoother.gestureBegan();
                // Motion left over from the previous gesture must not leak into the new one.
                state_.upsampler.reset();
                s.frameMoves.push_back(d);
                break;
            case PointerDecision::Kind::gestureEnded:
            case PointerDecision::Kind::gestureCancelled:
                s.frameMoves.push_back(d);
                break;
            case PointerDecision::Kind::move:
                // Checked here as well as in queueSmoothed, because the quality figures and the
                // upsampler see the delta first.
                if (!isFinite(d.delta)) break;
                state_.quality.record(d.delta.magnitude(), t);
                if (upsamples_) {
                    s.upsample.push_back(d.delta);
                } else {
                    queueSmoothed(d.delta, t, s.frameMoves);
                    // Set even if the smoother deferred the delta: the frame did carry motion, so
                    // it must not be reported as motionless below.
                    handledMotion = true;
                }
                break;
            }
        }
        bool motionless;
        if (upsamples_) {
            // Called even with an empty list. It returns what should go out now; the remainder is
            // fetched tick by tick through dueStep() in smootherTick().
            const auto now = state_.upsampler.offer(s.upsample, t);
            if (now) queueSmoothed(*now, t, s.frameMoves);
            motionless = !now;
        } else {
            motionless = !handledMotion;
        }
        // The next stall is measured from this frame, and the predictor hears that nothing moved.
        if (motionless) state_.smoother.frameArrived(t);

        // At most one quality line a second. The text is built under the lock and logged after it
        // is released.
        if (t - state_.lastQualityReportSeconds >= 1.0) {
            state_.lastQualityReportSeconds = t;
            qualityLine = state_.quality.drain();
        }
        latency = oneWayLatency(state_.synchronizer.offsetNanoseconds(), sentAt, nowNs);
    }
    if (qualityLine) kPointerLog(*qualityLine);

    // Without events nothing was put in preMoves, so skipping that list loses nothing. With events
    // the order is older motion, events that precede motion, this frame's motion, then the
    // remaining events. Changing it would make a button go down or up at the wrong place on the
    // screen.
    if (events.empty()) {
        postQueued(s.frameMoves);
    } else {
        postQueued(s.preMoves);
        for (const auto& e : events)
            if (e.precedesMotion()) poster_->apply(e);
        postQueued(s.frameMoves);
        for (const auto& e : events)
            if (!e.precedesMotion()) poster_->apply(e);
    }
    // An offset error can make the estimate negative, say -2 ms, which is recorded as 0. Until the
    // clocks have been compared there is no offset, and nothing is recorded.
    if (latency) latency_.record(std::max<int64_t>(*latency, 0), true);
}

// Called with inputGate_ already held by ingest(). The processor's decisions go into one list and
// what is to be posted into another, because a single end can expand into several moves before the
// end itself.
void LinkSession::pointerBoundary(const GestureBoundary& boundary) {
    const int64_t nowNs = now();
    const double t = seconds(nowNs);
    DecisionList& list = boundaryScratch;
    DecisionList& decisions = boundaryDecisions;
    list.clear();
    decisions.clear();
    {
        std::lock_guard lock(mutex_);
        markAliveLocked(nowNs);
        state_.processor.process(boundary, decisions);
        for (const auto& d : decisions) {
            switch (d.kind) {
            case PointerDecision::Kind::move:
                // Goes directly to the smoother: a boundary has no following samples to spread the
                // motion over.
                queueSmoothed(d.delta, t, list);
                break;
            case PointerDecision::Kind::gestureBegan:
                state_.smoother.gestureBegan();
                state_.upsampler.reset();
                list.push_back(d);
                break;
            case PointerDecision::Kind::gestureEnded:
                // The order matters. The upsampler's remainder goes through the smoother first,
                // which may defer it; gestureFinished() is then asked for what is still owed, so
                // that motion can still be paid out. The end marker comes last, after all the
                // moves belonging to the gesture.
                if (const auto pending = state_.upsampler.drain()) queueSmoothed(*pending, t, list);
                if (const auto rest = state_.smoother.gestureFinished(false); rest && isFinite(*rest))
                    list.push_back(PointerDecision::move(*rest));
                list.push_back(d);
                break;
            case PointerDecision::Kind::gestureCancelled:
                // A cancelled gesture drops the motion still waiting in the upsampler, where an
                // ended one delivers it. The smoother is told of the cancellation and decides
                // what, if anything, is still to be moved.
                state_.upsampler.reset();
                if (const auto rest = state_.smoother.gestureFinished(true); rest && isFinite(*rest))
                    list.push_back(PointerDecision::move(*rest));
                list.push_back(d);
                break;
            }
        }
    }
    postQueued(list);
}

// Pays out what earlier frames left behind: upsampled steps, the smoother's glide, scroll momentum
// and magnification. Without regular calls deferred motion would sit until the gesture's end.
void LinkSession::smootherTick() {
    std::shared_lock gate(inputGate_);
    if (ended_) return;
    poster_->aimIdleCheck();
    const double t = seconds(now());
    trace_.cadence(PipelineStage::glideTick, t);
    // Asked before mutex_ is taken, so the poster is never called from inside this session's lock.
    const bool held = poster_->isHoldingAnything();
    DecisionList& list = tickScratch;
    list.clear();
    std::optional<Vec2> glide;
    std::optional<DropoutPredictor::Episode> episode;
    {
        std::lock_guard lock(mutex_);
        state_.smoother.isDragging = held;
        if (upsamples_) {
            // The step reaches the smoother before its own tick, so the glide computed next
            // already takes this motion into account.
            if (const auto due = state_.upsampler.dueStep(t)) queueSmoothed(*due, t, list);
        }
        glide = state_.smoother.tick(t);
        episode = state_.smoother.drainPredictionEpisode();
    }
    postQueued(list);
    // Episodes that covered less than one point are left out of the log.
    if (episode && episode->points >= 1.0)
        kPointerLog(fmt::sprintf("covered a %dms dropout with %spt of predicted motion",
                                 truncatedMilliseconds(episode->seconds),
                                 fmt::sprintf("%.0f", episode->points)));
    // Posted after the queued moves and without another pass through queueSmoothed, since it is
    // already the smoother's output.
    if (glide) {
        poster_->move(*glide);
        trace_.count(PipelineStage::movePosted, 1);
    }
    // Read before scroll_.tick(), so the tick on which coasting stops is still counted.
    if (scroll_.isCoasting()) trace_.count(PipelineStage::momentumTick, 1);
    trace_.harvest(t);
    scroll_.tick(t);
    magnification_.tick(t);
}

// Only pointer mode acts on a gesture's beginning here; the other modes react to its end or
// cancellation. Pointer mode also skips noteInbound(), because pointerBoundary() marks the link
// alive under its own lock.
void LinkSession::ingest(const GestureBoundary& boundary) {
    std::shared_lock gate(inputGate_);
    if (ended_) return;
    {
        std::lock_guard lock(mutex_);
        state_.signals.touch(boundary.edge);
    }
    const bool began = boundary.edge == GestureEdge::began;
    switch (boundary.mode) {
    case GestureMode::pointer:
        pointerBoundary(boundary);
        break;
    case GestureMode::scroll:
        noteInbound();
        if (!began) scroll_.finish();
        break;
    case GestureMode::swipe:
        noteInbound();
        if (!began) {
            kPointerLog(fmt::format("swipe boundary generation={} edge={}", boundary.generation,
                                    uint8_t(boundary.edge)));
            // The flag is true for a normal end. The pinch call below has it the other way round:
            // there, true means cancelled.
            swipe_->finish(boundary.generation, boundary.edge == GestureEdge::ended);
        }
        break;
    case GestureMode::pinch:
        noteInbound();
        if (!began) magnification_.finish(boundary.edge == GestureEdge::cancelled);
        break;
    }
}

// ---- Gestures and absolute pointing ----

void LinkSession::ingest(const ScrollFrame& frame) {
    std::shared_lock gate(inputGate_);
    if (ended_) return;
    noteInbound();
    trace_.count(PipelineStage::scrollReceived, 1);
    // Taken before the frame is applied so that a frame which closes the scroll still counts as
    // posted. Only a frame that finds the scroll closed and leaves it closed is not counted.
    const bool wasOpen = scroll_.isScrolling();
    scroll_.apply(frame, seconds(now()));
    if (wasOpen || scroll_.isScrolling()) trace_.count(PipelineStage::scrollPosted, 1);
}

void LinkSession::ingest(const SwipeFrame& frame) {
    std::shared_lock gate(inputGate_);
    if (ended_) return;
    noteInbound();
    trace_.count(PipelineStage::swipeReceived, 1);
    swipe_->apply(frame);
}

void LinkSession::ingest(const PinchFrame& frame) {
    std::shared_lock gate(inputGate_);
    if (ended_) return;
    noteInbound();
    magnification_.apply(frame, seconds(now()));
}

void LinkSession::ingest(const PointerAbsolute& aim) {
    std::shared_lock gate(inputGate_);
    if (ended_) return;
    noteInbound();
    trace_.count(PipelineStage::aimReceived, 1);
    // An absolute aim bypasses the processor, upsampler and smoother, which deal in relative
    // motion.
    poster_->warp(double(aim.x), double(aim.y));
}

// ---- Deck actions and the hub's closures ----

bool LinkSession::performSystemShortcut(JoystickCommand command) {
    // Returns true only when the key press was handed to the event source. A command without a
    // shortcut or a shortcut without a readable hot key gives false.
    const auto identifier = shortcutFor(command);
    if (!identifier) return false;
    const auto hotKey = shortcuts_.hotKey(*identifier);
    // A desktop that granted the pointer alone types no shortcut.
    if (!hotKey || !poster_->eventSource()->canPostKeys()) return false;
    SystemShortcut::press(hotKey->keyCode, hotKey->flags, *poster_->eventSource());
    return true;
}

// Runs an action once per idempotency key while that key is remembered. The key is stored with no
// outcome before the action starts, so a repeat arriving meanwhile finds it and does not run the
// action a second time. The lock is released while the action runs, as it may take time or call
// back into the session.
bool LinkSession::perform(const DeckAction& action) {
    const int64_t t = now();
    {
        std::lock_guard lock(mutex_);
        markAliveLocked(t);
        auto& keys = state_.performedDeckKeys;
        const auto found = std::find_if(keys.begin(), keys.end(),
                                        [&](const auto& k) { return k.key == action.idempotencyKey; });
        // A repeat answers what the first arrival answered; one still running is under way.
        if (found != keys.end()) return found->outcome.value_or(true);
        keys.push_back({action.idempotencyKey, std::nullopt});
        // The oldest key goes first. A repeat of a forgotten key would run its action again.
        if (keys.size() > rememberedDeckKeys) keys.pop_front();
    }
    bool outcome = false;
    // Joystick commands are tried first. The range check must come before the narrowing to 16
    // bits: 0x10005 would otherwise turn into 5 and could match a strip control it does not name.
    // An unknown button, or a strip button with no strip action set, leaves the outcome false.
    if (const auto command = joystickCommandFromRaw(action.buttonID)) {
        outcome = performSystemShortcut(*command);
    } else if (action.buttonID <= 0xFFFF && stripControlFromRaw(uint16_t(action.buttonID))) {
        if (const auto strip = stripActionBox_.get()) outcome = strip(uint16_t(action.buttonID));
    }
    {
        std::lock_guard lock(mutex_);
        auto& keys = state_.performedDeckKeys;
        // Searched again because the list may have changed while the lock was free; enough newer
        // actions may even have pushed this key out, in which case there is nowhere to store the
        // outcome.
        const auto found = std::find_if(keys.begin(), keys.end(),
                                        [&](const auto& k) { return k.key == action.idempotencyKey; });
        if (found != keys.end()) found->outcome = outcome;
    }
    return outcome;
}

void LinkSession::performDeckRequest(uint8_t page) {
    noteInbound();
    // With no closure set, the request counts only as a sign of life. The same holds for the dock,
    // rail and slider messages below.
    if (const auto action = deckRequestBox_.get()) action(DeckRequestMessage{page});
}

void LinkSession::perform(const DockPressMessage& press) {
    noteInbound();
    if (const auto action = dockActionBox_.get()) action(press);
}

void LinkSession::perform(const RailPressMessage& press) {
    noteInbound();
    if (const auto action = railActionBox_.get()) action(press);
}

void LinkSession::perform(const SliderSetMessage& move) {
    noteInbound();
    if (const auto action = sliderActionBox_.get()) action(move);
}

void LinkSession::setStripAction(StripAction action) {
    stripActionBox_.set(std::move(action));
}
void LinkSession::setDockAction(DockAction action) {
    dockActionBox_.set(std::move(action));
}
void LinkSession::setRailAction(RailAction action) {
    railActionBox_.set(std::move(action));
}
void LinkSession::setDeckRequestAction(DeckRequestAction action) {
    deckRequestBox_.set(std::move(action));
}
void LinkSession::setSliderAction(SliderAction action) {
    sliderActionBox_.set(std::move(action));
}

// ---- Liveness, clock and statistics ----

void LinkSession::releaseEverything() {
    // Collected under the lock and applied after it, like a frame's events.
    std::vector<InputEvent> events;
    {
        std::lock_guard lock(mutex_);
        state_.releaseCount += 1;
        state_.upsampler.reset();
        events = state_.reconciler.releaseAll();
    }
    trace_.sessionEnded();
    poster_->applyAll(events);
    poster_->releaseAll();
    scroll_.finish();
    // Comes after finish(), so that any coasting that a finished scroll leaves behind is stopped
    // too.
    scroll_.stopMomentum();
    swipe_->finish(std::nullopt, false);
    magnification_.finish(true);
}

void LinkSession::end() {
    {
        // Waits for a frame still being applied; every later one finds the session ended.
        std::unique_lock gate(inputGate_);
        // Set under the exclusive gate, which is released before the cleanup. end() must not be
        // called from a thread that is inside an ingest or a tick, as it would wait for its own
        // shared hold.
        ended_ = true;
    }
    releaseEverything();
}

// Gives the silence in milliseconds when the link has expired, none otherwise: 2,500,000 ns
// returns 2.5. Everything held is released, but ended_ is untouched, so later frames are applied
// again if the link recovers.
std::optional<double> LinkSession::checkWatchdog() {
    const int64_t t = now();
    {
        std::lock_guard lock(mutex_);
        if (!state_.monitor.checkExpiry(LocalTimestamp{t})) return std::nullopt;
    }
    int64_t silence;
    {
        // A message that arrived meanwhile shortens the silence.
        std::lock_guard lock(mutex_);
        silence = silenceSince(state_.monitor, t);
    }
    releaseEverything();
    return double(silence) / 1'000'000;
}

int64_t LinkSession::silenceNanoseconds() {
    const int64_t t = now();
    std::lock_guard lock(mutex_);
    return silenceSince(state_.monitor, t);
}

bool LinkSession::shouldSendTimeSync() {
    std::lock_guard lock(mutex_);
    const int64_t t = now();
    // Subtracting as unsigned keeps a wrap well defined where signed overflow would not be. The
    // test and the new stamp share one lock, so two callers arriving together cannot both be told
    // to send.
    const int64_t elapsed = int64_t(uint64_t(t) - uint64_t(state_.lastTimeSyncSent));
    if (elapsed < timeSyncIntervalNanoseconds) return false;
    state_.lastTimeSyncSent = t;
    return true;
}

// The caller passes the arrival time, so waiting for the lock does not distort the clock sample.
void LinkSession::ingestTimeSync(const TimeSyncReply& reply, int64_t arrivedAt) {
    std::lock_guard lock(mutex_);
    try {
        state_.synchronizer.ingest(reply.originateTime, reply.receiveTime, reply.transmitTime, arrivedAt);
    } catch (const TimeSyncError&) {
        // A refused sample is dropped; the next reply tries again.
    }
}

SessionStats LinkSession::snapshot() {
    const int64_t t = now();
    SessionStats stats;
    {
        std::lock_guard lock(mutex_);
        stats.framesSeen = state_.framesSeen;
        stats.releaseCount = state_.releaseCount;
        stats.clockOffsetNanoseconds = state_.synchronizer.offsetNanoseconds();
        stats.clockUncertaintyNanoseconds = state_.synchronizer.uncertaintyNanoseconds();
        stats.silenceNanoseconds = silenceSince(state_.monitor, t);
        stats.verdict = state_.doctor.verdict();
    }
    // Latency rests on the clock offset, so without one the field is left as it was constructed.
    if (stats.clockOffsetNanoseconds) stats.latency = latency_.snapshot();
    stats.isHoldingInput = poster_->isHoldingAnything();
    return stats;
}

// All the parts are read under one lock, so the rows, touch state, last point and verdict belong
// to the same moment.
SignalPanelReading LinkSession::signalReadings() {
    const double t = seconds(now());
    std::lock_guard lock(mutex_);
    const auto rows = state_.signals.readings(t);
    return {{rows.begin(), rows.end()},
            state_.signals.isTouchDown,
            state_.signals.lastPoint,
            state_.doctor.verdict()};
}

std::optional<PointerPosting::AimSnapshot> LinkSession::aimSnapshot() {
    return poster_->aimSnapshot();
}

// Both verdicts are read in one locked section, so a change is credited to this sample, and only a
// change is logged.
void LinkSession::noteLinkSample(int64_t worstGapMilliseconds, int64_t pointerFramesPerSecond) {
    LinkDoctor::Verdict before, after;
    {
        std::lock_guard lock(mutex_);
        before = state_.doctor.verdict();
        state_.doctor.note({worstGapMilliseconds, pointerFramesPerSecond});
        after = state_.doctor.verdict();
    }
    if (after != before) kPointerLog("doctor: " + LinkDoctor::summary(after));
}

void LinkSession::setDropoutPrediction(bool enabled, double horizonSeconds) {
    // Clamps to 0 and the maximum. The comparisons are arranged so that NaN fails both and becomes
    // 0, as a negative value does.
    double horizon = horizonSeconds > maximumDropoutHorizonSeconds ? maximumDropoutHorizonSeconds
                     : horizonSeconds > 0                          ? horizonSeconds
                                                                   : 0.0;
    bool changed;
    {
        std::lock_guard lock(mutex_);
        auto& smoother = state_.smoother;
        const bool wasEnabled = smoother.predictsThroughDropouts;
        const double wasHorizon = smoother.dropoutCoverHorizonSeconds();
        smoother.predictsThroughDropouts = enabled;
        smoother.setDropoutCoverHorizonSeconds(horizon);
        // Read back because the smoother may keep a different value from the one it was given.
        // Comparing what it kept means that setting the same thing twice logs nothing.
        horizon = smoother.dropoutCoverHorizonSeconds();
        changed = wasEnabled != enabled || wasHorizon != horizon;
    }
    if (!changed) return;
    if (enabled)
        kPointerLog(fmt::format("dropout cover armed (up to {}ms)", truncatedMilliseconds(horizon)));
    else
        kPointerLog("dropout cover off");
}

void LinkSession::setExpectedCadence(bool halved) {
    bool was;
    {
        std::lock_guard lock(mutex_);
        // Exchanges under the lock, so each caller compares against the value it actually
        // replaced.
        was = std::exchange(state_.doctor.expectsHalfCadence, halved);
    }
    if (was != halved)
        kPointerLog(fmt::format("doctor now expects {} as healthy", halved ? "60Hz" : "120Hz"));
}

// Replaces the curve chosen at construction. The lock keeps the swap from landing in the middle of
// a frame being processed.
void LinkSession::setAccelerationCurve(AccelerationCurve curve) {
    std::lock_guard lock(mutex_);
    state_.processor.curve = std::move(curve);
}

bool LinkSession::isHoldingAnything() {
    return poster_->isHoldingAnything();
}

} // namespace velto
