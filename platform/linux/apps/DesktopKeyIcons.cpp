/*
 * Serves key icons and a version text for each application. Both share two maps under one mutex:
 * the last modification time told for an entry, and how often its icon was not drawn in time. Each
 * such miss changes the version, so an icon that may be drawable later does not keep the version
 * it was missed under.
 */
#include "platform/linux/apps/DesktopKeyIcons.h"

#include "VeltoMacKit/icons/DeckOperationIcon.h"
#include "platform/linux/apps/DesktopEntryBundles.h"

#include <filesystem>

namespace velto {

DesktopKeyIcons::DesktopKeyIcons(DesktopEntryIcon icons)
    : icons_(std::move(icons)) {}

std::optional<std::vector<uint8_t>> DesktopKeyIcons::appIconPNG(const std::string& appPath, int pixels) {
    auto png = icons_.pngDataWithin(appPath, pixels);
    if (!png) {
        std::lock_guard lock(mutex_);
        ++undrawn_[appPath];
        return std::nullopt;
    }
    // The files did answer here but gave no picture, so this is not counted as a miss.
    if (png->empty()) return std::nullopt;
    return png;
}

std::optional<std::string> DesktopKeyIcons::appVersion(const std::string& appPath) {
    const auto told = DesktopEntryBundles::lookWithin([appPath]() -> std::optional<std::string> {
        std::error_code error;
        const auto written = std::filesystem::last_write_time(appPath, error);
        if (error) return std::nullopt;
        return std::to_string(written.time_since_epoch().count());
    });
    std::lock_guard lock(mutex_);
    // An entry whose time cannot be read is stored as having no version; only a look that ran out
    // of time leaves the earlier one standing.
    if (told) versions_.insert_or_assign(appPath, *told);
    const auto known = versions_.find(appPath);
    std::optional<std::string> version = known == versions_.end() ? std::nullopt : known->second;
    // With time 1700 and two misses the version is "1700+2"; with no known time and one miss it is
    // "?+1".
    if (const auto undrawn = undrawn_.find(appPath); undrawn != undrawn_.end())
        return version.value_or("?") + "+" + std::to_string(undrawn->second);
    return version;
}

std::vector<uint8_t> DesktopKeyIcons::operationIconPNG(DeckOperation::Kind kind, bool lit) {
    return DeckOperationIcon::pngData(kind, lit);
}

} // namespace velto
