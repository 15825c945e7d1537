#pragma once

// Key icons on this desktop: an application's theme icon from its desktop entry, an action key's drawn icon.
// An entry's version is the time its file was last written, which a package update changes.

#include "VeltoMacKit/surfaces/KeyIcons.h"
#include "platform/linux/apps/DesktopEntryIcon.h"

namespace velto {

class DesktopKeyIcons final : public KeyIcons {
public:
    explicit DesktopKeyIcons(DesktopEntryIcon icons = DesktopEntryIcon());

    std::optional<std::vector<uint8_t>> appIconPNG(const std::string& appPath, int pixels) override;
    std::optional<std::string> appVersion(const std::string& appPath) override;
    std::vector<uint8_t> operationIconPNG(DeckOperation::Kind kind, bool lit) override;

private:
    DesktopEntryIcon icons_;
};

} // namespace velto
