#include "VeltoCore/pointer/GestureClassifier.h"

#include <algorithm>
#include <cmath>

namespace velto {

namespace {

GestureMode modeForCount(std::size_t count) {
    return gestureModeForFingerCount(int(std::min<std::size_t>(count, 3))).value_or(GestureMode::pointer);
}

bool sharesAny(const GestureClassifier::IDSet& a, const GestureClassifier::IDSet& b) {
    for (auto id : a) {
        if (b.contains(id)) return true;
    }
    return false;
}

} // namespace

GestureClassifier::GestureClassifier(const GestureThresholds& thresholds)
    : thresholds(thresholds) {}

std::vector<GestureDecision> GestureClassifier::update(std::span<const TouchContact> contacts, double now) {
    Decisions out;
    trackContacts(contacts, now);
    if (live_.empty()) {
        finishRun(false, now, out);
        departed_.clear();
        return out;
    }
    beginRun(now, out);
    advanceRun(now, out);
    return out;
}

std::vector<GestureDecision> GestureClassifier::cancel(double now) {
    Decisions out;
    finishRun(true, now, out);
    live_.clear();
    departed_.clear();
    dragArmedUntilSeconds_.reset();
    return out;
}

bool GestureClassifier::isHoldDragMature(double now) const {
    if (!run_) return false;
    const Run& r = *run_;
    return r.mode == GestureMode::pointer && r.isHoldDragCandidate && !r.isDragging &&
           r.presentIDs.size() == 1 && thresholds.holdDragDelaySeconds <= now - r.startedAtSeconds;
}

std::optional<GestureMode> GestureClassifier::currentMode() const {
    if (!run_) return std::nullopt;
    return run_->mode;
}

void GestureClassifier::trackContacts(std::span<const TouchContact> contacts, double now) {
    IDSet seen;
    for (const TouchContact& c : contacts) {
        seen.insert(c.id);
        auto it = live_.find(c.id);
        if (it != live_.end()) {
            Contact& known = it->second;
            known.position = c.position;
            known.peakDisplacement = std::max(known.peakDisplacement, known.origin.distance(c.position));
        } else {
            live_.emplace(c.id, Contact{now, c.position, c.position, 0});
        }
    }
    for (auto it = live_.begin(); it != live_.end();) {
        if (seen.contains(it->first)) {
            ++it;
            continue;
        }
        departed_.insert_or_assign(it->first, it->second);
        it = live_.erase(it);
    }
}

GestureClassifier::IDSet GestureClassifier::activeContactIDs(double now) const {
    IDSet active;
    for (const auto& [id, c] : live_) {
        // A finger that lies still (a resting thumb) stops counting once it is old enough.
        const bool resting = now - c.landedAtSeconds > thresholds.restingAgeSeconds &&
                             c.peakDisplacement < thresholds.restingTravelPoints;
        if (!resting) active.insert(id);
    }
    return active;
}

Vec2 GestureClassifier::centroid(const IDSet& ids) const {
    if (ids.empty()) return Vec2::zero();
    Vec2 sum;
    for (auto id : ids) {
        auto it = live_.find(id);
        if (it != live_.end()) sum += it->second.position;
    }
    return sum * (1.0 / double(ids.size()));
}

std::optional<double> GestureClassifier::span(const IDSet& ids) const {
    if (ids.size() != 2) return std::nullopt;
    auto a = live_.find(*ids.begin());
    auto b = live_.find(*std::next(ids.begin()));
    if (a == live_.end() || b == live_.end()) return std::nullopt;
    return a->second.position.distance(b->second.position);
}

void GestureClassifier::beginRun(double now, Decisions& out) {
    const IDSet active = activeContactIDs(now);
    if (!run_) {
        if (!active.empty()) startRun(modeForCount(active.size()), active, now, now, out);
        return;
    }
    const Run& r = *run_;
    // Hand-over: the tracked finger lifted or came to rest while another finger became active.
    if (r.mode == GestureMode::pointer && r.trackedIDs.size() == 1 && !r.isDragging && !active.empty() &&
        !sharesAny(active, r.trackedIDs)) {
        finishRun(true, now, out);
        startRun(modeForCount(active.size()), active, now, now, out);
        return;
    }
    // Revision: more fingers arrived just after the run began; keep the first finger's start time.
    if (now - r.startedAtSeconds < thresholds.revisionWindowSeconds && !active.empty() &&
        std::size_t(r.peakCount) < active.size()) {
        const double start = r.startedAtSeconds;
        finishRun(true, now, out);
        startRun(modeForCount(active.size()), active, start, now, out);
    }
}

void GestureClassifier::startRun(GestureMode mode, const IDSet& ids, double start, double now,
                                 Decisions& out) {
    Run r;
    r.mode = mode;
    r.startedAtSeconds = start;
    r.peakCount = int(ids.size());
    r.trackedIDs = ids;
    r.presentIDs = ids;
    r.lastCentroid = centroid(ids);
    if (mode == GestureMode::pointer) {
        out.push_back(GestureDecision::pointerBegan());
        if (ids.size() == 1) {
            r.isDragCandidate = dragArmedUntilSeconds_ && now <= *dragArmedUntilSeconds_;
            r.isHoldDragCandidate = !r.isDragCandidate;
        }
        r.announced = true;
    }
    if (mode == GestureMode::scroll) r.initialSpan = span(ids);
    dragArmedUntilSeconds_.reset();
    run_ = std::move(r);
}

GestureClassifier::IDSet GestureClassifier::presentIDs() const {
    IDSet present;
    if (!run_) return present;
    for (auto id : run_->trackedIDs) {
        if (live_.contains(id)) present.insert(id);
    }
    return present;
}

void GestureClassifier::advanceRun(double now, Decisions& out) {
    if (!run_) return;
    IDSet present = presentIDs();
    if (present.empty()) {
        // Every tracked finger lifted while untracked ones remain.
        finishRun(false, now, out);
        departed_.clear();
        return;
    }
    Run& r = *run_;
    const Vec2 c = centroid(present);
    // A finger leaving or joining moves the centroid, not the gesture.
    if (present == r.presentIDs) {
        r.displacement += c - r.lastCentroid;
    } else {
        r.presentIDs = std::move(present);
    }
    r.lastCentroid = c;
    step(now, out);
}

void GestureClassifier::finishRun(bool cancelled, double now, Decisions& out) {
    if (!run_) return;
    const Run r = std::move(*run_);
    run_.reset();
    bool checkTap = false;
    switch (r.mode) {
    case GestureMode::pointer:
        if (r.isDragging) out.push_back(GestureDecision::dragEnded());
        if (r.announced) out.push_back(GestureDecision::pointerEnded(cancelled));
        checkTap = !cancelled && !r.isDragging;
        break;
    case GestureMode::scroll:
        if (r.announced) {
            out.push_back(GestureDecision::scrollEnded());
        } else {
            checkTap = !cancelled;
        }
        break;
    case GestureMode::swipe:
        if (r.announced) {
            out.push_back(GestureDecision::swipeEnded(!cancelled && std::fabs(r.progress) >=
                                                                        thresholds.swipeCommitProgress));
        } else {
            checkTap = !cancelled;
        }
        break;
    case GestureMode::pinch:
        if (r.announced) {
            out.push_back(GestureDecision::pinchEnded(cancelled));
        } else {
            checkTap = !cancelled;
        }
        break;
    }
    if (checkTap) {
        if (auto button = tapButton(r, now)) {
            out.push_back(GestureDecision::click(*button));
            if (r.peakCount == 1) dragArmedUntilSeconds_ = now + thresholds.dragWindowSeconds;
        }
    }
    departed_.clear();
}

std::optional<MouseButton> GestureClassifier::tapButton(const Run& r, double now) const {
    if (r.peakCount < 1) return std::nullopt;
    const bool single = r.peakCount == 1;
    const double maxSeconds = single ? thresholds.singleTapMaximumSeconds : thresholds.multiTapMaximumSeconds;
    if (!(now - r.startedAtSeconds <= maxSeconds)) return std::nullopt;
    const double maxTravel =
        single ? thresholds.singleTapMaximumTravelPoints : thresholds.multiTapMaximumTravelPoints;
    for (auto id : r.trackedIDs) {
        const Contact* c = nullptr;
        if (auto it = live_.find(id); it != live_.end()) {
            c = &it->second;
        } else if (auto dt = departed_.find(id); dt != departed_.end()) {
            c = &dt->second;
        }
        if (c && !(c->peakDisplacement <= maxTravel)) return std::nullopt;
    }
    if (r.peakCount == 1) return MouseButton::left;
    if (r.peakCount == 2) return MouseButton::right;
    return MouseButton::middle;
}

void GestureClassifier::step(double now, Decisions& out) {
    if (!run_) return;
    Run& r = *run_;
    switch (r.mode) {
    case GestureMode::pointer:
        stepPointer(r, now, out);
        break;
    case GestureMode::scroll:
        stepScroll(r, now, out);
        break;
    case GestureMode::swipe:
        stepSwipe(r, out);
        break;
    case GestureMode::pinch:
        stepPinch(r, out);
        break;
    }
}

void GestureClassifier::stepPointer(Run& r, double now, Decisions& out) {
    const Vec2 d = r.displacement;
    if (d == r.lastEmitted) return;
    const double travel = d.magnitude();
    const bool confirmed = travel >= thresholds.dragConfirmationPoints;
    std::optional<DragOrigin> drag;
    bool checkTapDrag = true;
    if (r.isHoldDragCandidate) {
        const bool held = now - r.startedAtSeconds > thresholds.holdDragDelaySeconds;
        if (!held) {
            // Moving before the hold delay ends makes this ordinary pointing for the rest of the run.
            if (confirmed) r.isHoldDragCandidate = false;
        } else {
            if (confirmed) drag = DragOrigin::silentHold;
            checkTapDrag = false;
        }
    }
    if (!drag && checkTapDrag && r.isDragCandidate && confirmed) drag = DragOrigin::announced;
    if (drag) {
        r.isDragCandidate = false;
        r.isHoldDragCandidate = false;
        r.isDragging = true;
        out.push_back(GestureDecision::dragBegan(*drag));
    }
    r.lastEmitted = d;
    out.push_back(GestureDecision::pointerMoved(d));
}

void GestureClassifier::stepScroll(Run& r, double now, Decisions& out) {
    const Vec2 d = r.displacement;
    if (!r.announced && r.initialSpan && *r.initialSpan > 0) {
        if (auto s = span(r.presentIDs)) {
            const double initial = *r.initialSpan;
            const double spread = std::fabs(*s - initial);
            const double travel = d.magnitude() * thresholds.pinchDominanceRatio;
            if (spread >= thresholds.pinchLockPoints && travel < spread) {
                r.mode = GestureMode::pinch;
                r.announced = true;
                const double lock = std::min(thresholds.pinchLockPoints, spread);
                const double base = *s >= initial ? initial + lock : initial - lock;
                r.pinchLockBase = std::log(std::max(base, 1.0) / initial);
                const double m = std::log(std::max(*s, 1.0) / initial) - r.pinchLockBase;
                r.progress = m;
                out.push_back(GestureDecision::pinchBegan());
                if (m != 0) out.push_back(GestureDecision::pinched(m));
                return;
            }
            // The spread changes faster than the fingers travel: wait for either to decide.
            if (spread < thresholds.pinchLockPoints && travel < spread) return;
        }
    }
    const double dt = r.lastSampleSeconds ? now - *r.lastSampleSeconds : 0;
    r.lastSampleSeconds = now;
    const double fx = r.smoothX.filter(d.x, dt);
    const double fy = r.smoothY.filter(d.y, dt);
    const double elapsed = std::max((now - r.startedAtSeconds) * 1e9, 0.0);
    r.velocity.record(uint64_t(elapsed), fx, fy);
    const Vec2 smoothed{fx, fy};
    if (smoothed == r.lastEmitted) return;
    if (!r.announced) {
        r.announced = true;
        out.push_back(GestureDecision::scrollBegan());
    }
    r.lastEmitted = smoothed;
    out.push_back(GestureDecision::scrolled(smoothed, r.velocity.velocity()));
}

void GestureClassifier::stepSwipe(Run& r, Decisions& out) {
    const Vec2 d = r.displacement;
    if (!r.axis) {
        if (d.magnitude() < thresholds.swipeAxisLockPoints) return;
        const double ax = std::fabs(d.x), ay = std::fabs(d.y);
        double along;
        if (ay * thresholds.swipeAxisDominanceRatio <= ax) {
            r.axis = SwipeAxis::horizontal;
            along = d.x;
        } else if (ax * thresholds.swipeAxisDominanceRatio <= ay) {
            r.axis = SwipeAxis::vertical;
            along = d.y;
        } else {
            return;
        }
        // The travel the lock consumed, with its sign, does not count as progress.
        const double lock = thresholds.swipeAxisLockPoints;
        r.axisLockBase = std::fmax(-lock, std::fmin(along, lock));
    }
    if (!r.announced) {
        r.announced = true;
        out.push_back(GestureDecision::swipeBegan(*r.axis));
    }
    const bool horizontal = *r.axis == SwipeAxis::horizontal;
    const double travel = (horizontal ? d.x : d.y) - r.axisLockBase;
    // Leftward and downward swipes progress positively.
    const double progress = (horizontal ? -travel : travel) / thresholds.swipeFullProgressPoints;
    if (progress == r.progress) return;
    r.progress = progress;
    out.push_back(GestureDecision::swipeProgressed(progress));
}

void GestureClassifier::stepPinch(Run& r, Decisions& out) {
    if (!r.initialSpan || !(*r.initialSpan > 0)) return;
    const auto s = span(r.presentIDs);
    if (!s) return;
    const double m = std::log(std::max(*s, 1.0) / *r.initialSpan) - r.pinchLockBase;
    if (m == r.progress) return;
    r.progress = m;
    out.push_back(GestureDecision::pinched(m));
}

} // namespace velto
