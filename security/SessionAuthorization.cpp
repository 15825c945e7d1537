#include "security/SessionAuthorization.h"

namespace velto {

bool SessionAuthorization::isStillAuthorized() const {
    try {
        return store_->peer(peerID_).has_value();
    } catch (...) {
        return false;
    }
}

} // namespace velto
