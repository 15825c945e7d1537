#include "VeltoMacKit/icons/DeckOperationIconCache.h"

#include "VeltoMacKit/icons/DeckOperationIcon.h"

namespace velto {

std::vector<uint8_t> DeckOperationIconCache::pngData(DeckOperation::Kind kind, bool lit) {
    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(kind, lit);
    if (const auto it = drawn_.find(key); it != drawn_.end()) return it->second;
    auto png = DeckOperationIcon::pngData(kind, lit);
    // An image that could not be made is not kept, so a later call tries again.
    if (!png.empty()) drawn_.emplace(key, png);
    return png;
}

} // namespace velto
