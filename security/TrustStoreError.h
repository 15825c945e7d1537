#pragma once

#include "VeltoCore/base/VeltoError.h"

#include <cstdint>
#include <string>

namespace velto {

// A failed save of a paired phone. Kept here so the user advice can name it without the store.
class TrustStoreError : public VeltoError {
public:
    enum class Kind : uint8_t { writeFailed, writeNotReadableBack };

    // The keychain refused the write with this status.
    static TrustStoreError writeFailed(int32_t status);
    static TrustStoreError writeNotReadableBack();

    Kind kind() const { return kind_; }
    int32_t status() const { return status_; }
    bool operator==(const TrustStoreError& other) const {
        return kind_ == other.kind_ && status_ == other.status_;
    }

private:
    TrustStoreError(Kind kind, int32_t status, std::string description)
        : VeltoError(std::move(description))
        , kind_(kind)
        , status_(status) {}
    Kind kind_;
    int32_t status_ = 0;
};

} // namespace velto
