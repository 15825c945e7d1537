#pragma once

// An application's icon for the deck: the desktop entry's icon from the installed icon theme (or the file it
// names), drawn square into a PNG; the theme's generic application icon when the entry has none that can be
// found.

#include "VeltoMacKit/icons/IconTheme.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velto {

class DesktopEntryIcon {
public:
    static constexpr const char* genericIconName = "application-x-executable";

    // Icons are looked up in `theme` (and the themes it inherits).
    explicit DesktopEntryIcon(IconTheme theme = IconTheme("Adwaita"));

    // The PNG of the entry at `path`, `pixels` square; empty only when not even the generic icon can be
    // drawn.
    std::vector<uint8_t> pngData(const std::string& path, int pixels = 256) const;

private:
    IconTheme theme_;
};

} // namespace velto
