#pragma once

#include "security/TrustStore.h"

#include <memory>
#include <optional>

namespace velto {

// Whether the live session's phone is still paired. Asked afresh on every call, unless the store can tell
// that nothing has changed since the phone was last found in it. One caller at a time.
class SessionAuthorization {
public:
    SessionAuthorization(std::shared_ptr<TrustStore> store, IdempotencyKey peerID)
        : store_(std::move(store))
        , peerID_(peerID) {}

    const IdempotencyKey& peerID() const { return peerID_; }
    // False when the store no longer holds the phone, or fails; a store that cannot be read now (a keyring
    // locked or slow to answer) keeps the phone's session as it was.
    bool isStillAuthorized() const;

private:
    std::shared_ptr<TrustStore> store_;
    IdempotencyKey peerID_;
    // The store's stamp when the phone was last found in it.
    mutable std::optional<StoreStamp> foundAt_;
};

} // namespace velto
