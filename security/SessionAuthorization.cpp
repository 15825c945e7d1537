#include "security/SessionAuthorization.h"

namespace velto {

bool SessionAuthorization::isStillAuthorized() const {
    try {
        // Taken before the read: a change meanwhile gives the next call another stamp, so it reads again.
        auto stamp = store_->changeStamp();
        if (stamp && stamp == foundAt_) return true;
        const auto looked = store_->peer(peerID_);
        foundAt_ = looked.isFound() ? stamp : std::nullopt;
        // A store that cannot be read now (a keyring locked, or slow to answer) says nothing of the phone:
        // it stays as admitted until a read answers.
        return !looked.isAbsent();
    } catch (...) {
        foundAt_ = std::nullopt;
        return false;
    }
}

} // namespace velto
