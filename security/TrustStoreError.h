#pragma once

#include "VeltoCore/base/VeltoError.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velto {

struct PairedPeer;

// A failed save, or removal, of a paired phone. Kept here so the user advice can name it without the store.
class TrustStoreError : public VeltoError {
public:
    enum class Kind : uint8_t { writeFailed, writeNotReadableBack, forgetFailed, unreadable };

    // The keychain refused the write with this status; `reason` says why in the words the user is told.
    static TrustStoreError writeFailed(int32_t status, std::string reason = {});
    // The write did not read back as written, so it was undone. `undoPending`: whether undoing it could not
    // be seen done, so the store may still hold what was written; `reason` says what it holds.
    static TrustStoreError writeNotReadableBack(bool undoPending = false, std::string reason = {});
    // The keychain refused to remove the phone, which stays paired.
    static TrustStoreError forgetFailed(int32_t status, std::string reason = {});
    // The keychain could not tell what it holds, so nothing was changed; `reason` says why.
    static TrustStoreError unreadable(std::string reason);

    Kind kind() const { return kind_; }
    // For writeNotReadableBack: what was written may still be there, and is to be taken back later.
    bool undoPending() const { return undoPending_; }
    // For writeNotReadableBack with undoPending: the phone's earlier pairing the write went over, as the
    // write read it, which taking the new key back puts back; none where it had none.
    const PairedPeer* earlier() const { return earlier_.get(); }
    TrustStoreError& withEarlier(std::shared_ptr<const PairedPeer> earlier) {
        earlier_ = std::move(earlier);
        return *this;
    }
    int32_t status() const { return status_; }
    // Why, as the store words it for the user; empty when it says nothing.
    const std::string& reason() const { return reason_; }
    // For a log line: why, with the keychain's status after it; the case alone where the store says nothing.
    std::string explained() const {
        if (reason_.empty()) return description();
        return status_ != 0 ? reason_ + " (" + description() + ")" : reason_;
    }
    bool operator==(const TrustStoreError& other) const {
        return kind_ == other.kind_ && status_ == other.status_;
    }

private:
    TrustStoreError(Kind kind, int32_t status, std::string description, std::string reason = {})
        : VeltoError(std::move(description))
        , kind_(kind)
        , status_(status)
        , reason_(std::move(reason)) {}
    Kind kind_;
    int32_t status_ = 0;
    std::string reason_;
    bool undoPending_ = false;
    std::shared_ptr<const PairedPeer> earlier_;
};

} // namespace velto
