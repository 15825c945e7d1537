#include "security/SessionAuthorization.h"

namespace velto {

bool SessionAuthorization::isStillAuthorized() const {
    try {
        // Taken before the read: a change meanwhile gives the next call another stamp, so it reads again.
        auto stamp = store_->changeStamp();
        if (stamp && stamp == foundAt_) return true;
        const bool found = store_->peer(peerID_).has_value();
        foundAt_ = found ? stamp : std::nullopt;
        return found;
    } catch (...) {
        foundAt_ = std::nullopt;
        return false;
    }
}

} // namespace velto
