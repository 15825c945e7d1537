#pragma once

// The pictures on published keys: an application's icon and an action key's icon, as PNG bytes.

#include "VeltoMacKit/deck/DeckOperation.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class KeyIcons {
public:
    virtual ~KeyIcons() = default;
    // The icon of the application whose file is `appPath`, `pixels` square. None when no image could be made
    // at all (worth trying again later); empty bytes when it was drawn but could not be encoded.
    virtual std::optional<std::vector<uint8_t>> appIconPNG(const std::string& appPath, int pixels) = 0;
    // A text that changes when the application is updated, or none when that cannot be told.
    virtual std::optional<std::string> appVersion(const std::string& appPath) = 0;
    // An action key's icon, lit or dim; empty when it cannot be drawn.
    virtual std::vector<uint8_t> operationIconPNG(DeckOperation::Kind kind, bool lit) = 0;
};

} // namespace velto
