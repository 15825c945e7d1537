#include "VeltoCore/wire/GestureTypes.h"

#include <algorithm>
#include <cmath>

namespace velto {

std::optional<DeckFlick> DeckFlickRule::classify(double dx, double dy, double radius, bool armed) {
    if (!(radius > 0)) return std::nullopt;
    const double ax = std::fabs(dx), ay = std::fabs(dy);
    const double m = std::max(ax, ay);
    if (m > abandonFactor * radius) return std::nullopt;
    const double lower = (armed ? releaseFactor : thresholdFactor) * radius;
    if (!(m >= lower)) return std::nullopt;
    if (ay > ax) return dy >= 0 ? DeckFlick::down : DeckFlick::up;
    return dx >= 0 ? DeckFlick::right : DeckFlick::left;
}

} // namespace velto
