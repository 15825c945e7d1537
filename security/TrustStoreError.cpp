#include "security/TrustStoreError.h"

#include <fmt/format.h>

namespace velto {

TrustStoreError TrustStoreError::writeFailed(int32_t status, std::string reason) {
    return TrustStoreError(Kind::writeFailed, status, fmt::format("writeFailed(status: {})", status),
                           std::move(reason));
}

TrustStoreError TrustStoreError::writeNotReadableBack() {
    return TrustStoreError(Kind::writeNotReadableBack, 0, "writeNotReadableBack");
}

TrustStoreError TrustStoreError::forgetFailed(int32_t status, std::string reason) {
    return TrustStoreError(Kind::forgetFailed, status, fmt::format("forgetFailed(status: {})", status),
                           std::move(reason));
}

TrustStoreError TrustStoreError::unreadable(std::string reason) {
    return TrustStoreError(Kind::unreadable, 0, "unreadable", std::move(reason));
}

} // namespace velto
