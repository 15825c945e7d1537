#pragma once

// Chooses how a three-finger swipe reaches the desktop: replayed interactively, or, for a downward swipe
// the desktop cannot start itself, deferred to the application-windows shortcut once it has gone far enough.

#include "VeltoCore/wire/GestureTypes.h"

#include <functional>
#include <optional>

namespace velto {

struct SwipeArbiter {
    enum class Strategy { interactive, deferredApplicationWindows };

    double commitProgress;
    bool canInitiateApplicationWindows;
    std::optional<Strategy> strategy;
    bool hasFired = false;

    SwipeArbiter(double commitProgress, bool canInitiateApplicationWindows)
        : commitProgress(commitProgress)
        , canInitiateApplicationWindows(canInitiateApplicationWindows) {}

    Strategy begin(SwipeAxis axis, double progress, bool overlayShowing);
    // True exactly once per deferred swipe, when it has gone far enough.
    bool commitIfReady(double progress);
    // Ends the swipe; true when a deferred swipe that never fired should fire now.
    bool end(double progress, bool committed);
    std::optional<Strategy> current() const { return strategy; }
    bool isActive() const { return strategy.has_value(); }

    bool operator==(const SwipeArbiter&) const = default;
};

} // namespace velto

template <> struct std::hash<velto::SwipeArbiter> {
    std::size_t operator()(const velto::SwipeArbiter& a) const noexcept {
        std::size_t seed = velto::hashDouble(a.commitProgress);
        velto::hashCombine(seed, std::hash<bool>{}(a.canInitiateApplicationWindows));
        velto::hashCombine(seed, a.strategy ? std::size_t(*a.strategy) + 1 : 0);
        velto::hashCombine(seed, std::hash<bool>{}(a.hasFired));
        return seed;
    }
};
