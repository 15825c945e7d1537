#pragma once

// Whether the local-network advertisement registered, is still waiting, or is blocked (not registered within
// the grace period).

#include "VeltoCore/base/Timestamp.h"

namespace velto {

enum class AdvertisementHealth { registered, waiting, blocked };

constexpr AdvertisementHealth advertisementHealth(bool shouldAdvertise, bool registered,
                                                  Duration elapsedSinceAdvertise, Duration gracePeriod) {
    if (!shouldAdvertise) return AdvertisementHealth::waiting;
    if (registered) return AdvertisementHealth::registered;
    if (elapsedSinceAdvertise < gracePeriod) return AdvertisementHealth::waiting;
    return AdvertisementHealth::blocked;
}

} // namespace velto
