#pragma once

// The delay before the dialing side's next reconnect: grows by a multiplier per attempt up to a maximum, then
// jittered between half and all of it.

#include "VeltoCore/base/Timestamp.h"

#include <cstdint>

namespace velto {

struct ReconnectBackoff {
    Duration base;
    Duration maximum;
    double multiplier;

    // Attempts below 1 wait nothing. A jitter outside 0...1 is clamped; NaN counts as 0.
    Duration delay(int64_t attempt, double jitter) const;

    bool operator==(const ReconnectBackoff&) const = default;
};

} // namespace velto
