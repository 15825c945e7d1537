#pragma once

// Key icons on this desktop: an application's theme icon from its desktop entry, an action key's drawn icon.
// An entry's version is the time its file was last written, which a package update changes.
//
// Both are asked on the GUI thread when a deck or rail is published, and look at the entry (and the icon
// theme) by name: they go through the reader of the user's files (DesktopEntryBundles::lookWithin). A
// version that cannot be told in time is the one last told; an icon that cannot be drawn in time is none,
// and the entry's version then moves on, so that a cache of drawn icons keyed by it asks for the drawing
// again rather than keeping its lack.

#include "VeltoMacKit/surfaces/KeyIcons.h"
#include "platform/linux/apps/DesktopEntryIcon.h"

#include <map>
#include <mutex>

namespace velto {

class DesktopKeyIcons final : public KeyIcons {
public:
    explicit DesktopKeyIcons(DesktopEntryIcon icons = DesktopEntryIcon());

    std::optional<std::vector<uint8_t>> appIconPNG(const std::string& appPath, int pixels) override;
    std::optional<std::string> appVersion(const std::string& appPath) override;
    std::vector<uint8_t> operationIconPNG(DeckOperation::Kind kind, bool lit) override;

private:
    DesktopEntryIcon icons_;
    std::mutex mutex_;
    // By entry: the version last told, and how many of its drawings could not be made in time.
    std::map<std::string, std::optional<std::string>> versions_;
    std::map<std::string, unsigned> undrawn_;
};

} // namespace velto
