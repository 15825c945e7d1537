#include "VeltoCore/link/PathAvailability.h"

#include <algorithm>
#include <vector>

namespace velto {

std::optional<PathAvailability::Reading> PathAvailability::reading(Kind kind) const {
    const auto it = readings_.find(kind);
    if (it == readings_.end()) return std::nullopt;
    return it->second;
}

void PathAvailability::record(bool available, Kind kind, double atSeconds) {
    const auto it = readings_.find(kind);
    if (it != readings_.end() && it->second.available == available) return;
    readings_[kind] = Reading{available, atSeconds};
}

bool PathAvailability::canAttempt(LinkAttempt attempt, double atSeconds) const {
    std::vector<Kind> relevant;
    switch (attempt) {
    case LinkAttempt::wired:
        relevant = {Kind::wired, Kind::other};
        break;
    case LinkAttempt::wifi:
        relevant = {Kind::wifi};
        break;
    case LinkAttempt::wifiDirect:
    case LinkAttempt::bluetooth:
        break;
    }
    std::optional<double> latest;
    for (Kind kind : relevant) {
        const auto r = reading(kind);
        if (!r) continue;
        if (r->available) return true;
        latest = latest ? std::max(*latest, r->sinceSeconds) : r->sinceSeconds;
    }
    // A path never reported is always worth a try.
    if (!latest) return true;
    return atSeconds - *latest < settlingSeconds_;
}

} // namespace velto
