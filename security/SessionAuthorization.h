#pragma once

#include "security/TrustStore.h"

#include <memory>

namespace velto {

// Whether the live session's phone is still paired; asked afresh on every call.
class SessionAuthorization {
public:
    SessionAuthorization(std::shared_ptr<TrustStore> store, IdempotencyKey peerID)
        : store_(std::move(store))
        , peerID_(peerID) {}

    const IdempotencyKey& peerID() const { return peerID_; }
    // False when the store cannot read the phone for any reason.
    bool isStillAuthorized() const;

private:
    std::shared_ptr<TrustStore> store_;
    IdempotencyKey peerID_;
};

} // namespace velto
