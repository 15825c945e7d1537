#include "security/TrustStoreError.h"

#include <fmt/format.h>

namespace velto {

TrustStoreError TrustStoreError::writeFailed(int32_t status) {
    return TrustStoreError(Kind::writeFailed, status, fmt::format("writeFailed(status: {})", status));
}

TrustStoreError TrustStoreError::writeNotReadableBack() {
    return TrustStoreError(Kind::writeNotReadableBack, 0, "writeNotReadableBack");
}

} // namespace velto
