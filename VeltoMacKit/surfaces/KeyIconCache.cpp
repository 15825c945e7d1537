/*
 * Keeps drawn key icons under text keys, so that each is drawn again only when its key changes,
 * and hashes slots to tell whether their content changed.
 */
#include "VeltoMacKit/surfaces/KeyIconCache.h"

namespace velto {

namespace {

// FNV-1a, 64 bits.
class Fnv {
public:
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            state_ ^= p[i];
            state_ *= 0x100000001b3ull;
        }
    }
    void number(uint64_t v) { bytes(&v, sizeof v); }
    void text(const std::string& s) {
        // The length goes in first, so that "ab" followed by "c" does not feed the same bytes as
        // "a" followed by "bc".
        number(s.size());
        bytes(s.data(), s.size());
    }
    uint64_t value() const { return state_; }

private:
    uint64_t state_ = 0xcbf29ce484222325ull;
};

} // namespace

// With the version in the key, an updated application gets a fresh icon; those without a version
// share "?".
std::string KeyIconCache::appKey(const std::string& bundleID, const std::optional<std::string>& version) {
    return bundleID + "@" + version.value_or("?");
}

std::string KeyIconCache::operationKey(DeckOperation::Kind kind, bool lit) {
    return "op:" + std::string(rawValue(kind)) + ":" + (lit ? "true" : "false");
}

std::vector<uint8_t> KeyIconCache::appIcon(KeyIcons& icons, const std::string& bundleID,
                                           const std::string& appPath, const AppIconSize& size) {
    const std::string key = appKey(bundleID, icons.appVersion(appPath));
    if (const auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
    auto drawn = icons.appIconPNG(appPath, size.pixels);
    // Returns before the store below, so the next call draws again. Without retryUndrawn, the
    // empty result is cached.
    if (!drawn && size.retryUndrawn) return {};
    std::vector<uint8_t> png = drawn.value_or(std::vector<uint8_t>{});
    // An icon above the byte limit is replaced by one drawn at the smaller size.
    if (png.size() > size.largestBytes)
        png = icons.appIconPNG(appPath, size.smallPixels).value_or(std::vector<uint8_t>{});
    cache_[key] = png;
    return png;
}

std::vector<uint8_t> KeyIconCache::operationIcon(KeyIcons& icons, DeckOperation::Kind kind, bool lit) {
    const std::string key = operationKey(kind, lit);
    if (const auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
    auto png = icons.operationIconPNG(kind, lit);
    cache_[key] = png;
    return png;
}

// Covers slot, identifier, name and icon but not isRunning, so running changes alone leave the
// hash as it was.
int64_t slotContentHash(std::span<const DockSlot> slots, std::optional<uint8_t> leading) {
    Fnv hash;
    if (leading) hash.number(*leading);
    for (const auto& s : slots) {
        hash.number(s.slot);
        hash.text(s.bundleID);
        hash.text(s.name);
        hash.number(s.iconPNG.size());
        hash.bytes(s.iconPNG.data(), s.iconPNG.size());
    }
    return int64_t(hash.value());
}

} // namespace velto
