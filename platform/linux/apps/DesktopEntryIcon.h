#pragma once

// An application's icon for the deck: the desktop entry's icon from the installed icon theme (or the file it
// names), drawn square into a PNG; the theme's generic application icon when the entry has none that can be
// found. The entry is read, the icon looked up and its file read through the reader of the user's files, as
// one look (DesktopEntryBundles::lookWithin): the deck and the editor draw on the GUI thread.

#include "VeltoMacKit/icons/IconTheme.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class DesktopEntryIcon {
public:
    static constexpr const char* genericIconName = "application-x-executable";

    // Icons are looked up in `theme` (and the themes it inherits).
    explicit DesktopEntryIcon(IconTheme theme = IconTheme("Adwaita"));

    // The PNG of the entry at `path`, `pixels` square; empty only when not even the generic icon can be
    // drawn; none when the files did not answer in time (worth asking again).
    std::optional<std::vector<uint8_t>> pngDataWithin(const std::string& path, int pixels = 256) const;
    // The same, empty when the files did not answer in time.
    std::vector<uint8_t> pngData(const std::string& path, int pixels = 256) const;

private:
    IconTheme theme_;
};

} // namespace velto
