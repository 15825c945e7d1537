#include "input/SwipeArbiter.h"

#include <cmath>

namespace velto {

SwipeArbiter::Strategy SwipeArbiter::begin(SwipeAxis axis, double progress, bool overlayShowing) {
    hasFired = false;
    // NaN counts as not negative.
    const bool downward = !(progress < 0);
    strategy = axis == SwipeAxis::vertical && downward && !overlayShowing && !canInitiateApplicationWindows
                   ? Strategy::deferredApplicationWindows
                   : Strategy::interactive;
    return *strategy;
}

bool SwipeArbiter::commitIfReady(double progress) {
    if (strategy != Strategy::deferredApplicationWindows || hasFired) return false;
    if (!(commitProgress <= std::fabs(progress))) return false;
    hasFired = true;
    return true;
}

bool SwipeArbiter::end(double progress, bool committed) {
    const bool fire = strategy == Strategy::deferredApplicationWindows && !hasFired && committed &&
                      commitProgress <= std::fabs(progress);
    strategy.reset();
    hasFired = false;
    return fire;
}

} // namespace velto
