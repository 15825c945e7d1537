#pragma once

// The desktop's window list lags behind a just-requested overview; this remembers the request for a while.

#include "VeltoCore/base/InputModel.h"

#include <optional>

namespace velto {

struct OverlayTracker {
    double blindWindowSeconds;
    std::optional<double> requestedAtSeconds;

    explicit OverlayTracker(double blindWindowSeconds)
        : blindWindowSeconds(blindWindowSeconds) {}

    void recordOpenRequest(double atSeconds) { requestedAtSeconds = atSeconds; }
    void recordDismissed() { requestedAtSeconds.reset(); }
    bool isShowing(bool observed, double atSeconds) const {
        return observed || (requestedAtSeconds && atSeconds - *requestedAtSeconds < blindWindowSeconds);
    }

    bool operator==(const OverlayTracker&) const = default;
};

} // namespace velto

template <> struct std::hash<velto::OverlayTracker> {
    std::size_t operator()(const velto::OverlayTracker& t) const noexcept {
        std::size_t seed = velto::hashDouble(t.blindWindowSeconds);
        velto::hashCombine(seed, t.requestedAtSeconds ? velto::hashDouble(*t.requestedAtSeconds) : 0x5a);
        return seed;
    }
};
