#pragma once

// The icons of published keys, drawn once and then handed out again: an app's by its identifier and version
// (so an updated app gets its new icon), an action key's by its kind and lit state. Nothing is ever removed.
// Also the content hash that tells whether published keys changed.

#include "VeltoCore/wire/Messages.h"
#include "VeltoMacKit/surfaces/KeyIcons.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto {

class KeyIconCache {
public:
    struct AppIconSize {
        int pixels = 0;
        // Drawn instead when the PNG at `pixels` holds more than `largestBytes`.
        int smallPixels = 0;
        std::size_t largestBytes = 0;
        // Whether an icon of which no image could be made is asked for again next time (else it stays empty).
        bool retryUndrawn = false;
    };

    // "<bundle identifier>@<version>", "?" standing for a version that cannot be read.
    static std::string appKey(const std::string& bundleID, const std::optional<std::string>& version);
    // "op:<kind>:true" or "op:<kind>:false".
    static std::string operationKey(DeckOperation::Kind kind, bool lit);

    std::vector<uint8_t> appIcon(KeyIcons& icons, const std::string& bundleID, const std::string& appPath,
                                 const AppIconSize& size);
    std::vector<uint8_t> operationIcon(KeyIcons& icons, DeckOperation::Kind kind, bool lit);

    const std::map<std::string, std::vector<uint8_t>>& entries() const { return cache_; }

private:
    std::map<std::string, std::vector<uint8_t>> cache_;
};

// A 64-bit hash of what the phone draws of the keys (slot, identifier, name, icon length and bytes; never
// the running flag), after `leading` when given. Stable within one run only.
int64_t slotContentHash(std::span<const DockSlot> slots, std::optional<uint8_t> leading = std::nullopt);

} // namespace velto
