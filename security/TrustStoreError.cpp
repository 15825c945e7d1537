#include "security/TrustStoreError.h"

#include <fmt/format.h>

namespace velto {

TrustStoreError TrustStoreError::writeFailed(int32_t status, std::string reason) {
    return TrustStoreError(Kind::writeFailed, status, fmt::format("writeFailed(status: {})", status),
                           std::move(reason));
}

TrustStoreError TrustStoreError::writeNotReadableBack(bool undoPending, std::string reason) {
    TrustStoreError error(Kind::writeNotReadableBack, 0, "writeNotReadableBack", std::move(reason));
    error.undoPending_ = undoPending;
    return error;
}

TrustStoreError TrustStoreError::forgetFailed(int32_t status, std::string reason) {
    return TrustStoreError(Kind::forgetFailed, status, fmt::format("forgetFailed(status: {})", status),
                           std::move(reason));
}

TrustStoreError TrustStoreError::unreadable(std::string reason) {
    return TrustStoreError(Kind::unreadable, 0, "unreadable", std::move(reason));
}

} // namespace velto
