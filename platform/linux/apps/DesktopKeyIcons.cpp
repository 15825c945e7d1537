#include "platform/linux/apps/DesktopKeyIcons.h"

#include "VeltoMacKit/icons/DeckOperationIcon.h"

#include <filesystem>

namespace velto {

DesktopKeyIcons::DesktopKeyIcons(DesktopEntryIcon icons)
    : icons_(std::move(icons)) {}

std::optional<std::vector<uint8_t>> DesktopKeyIcons::appIconPNG(const std::string& appPath, int pixels) {
    auto png = icons_.pngData(appPath, pixels);
    if (png.empty()) return std::nullopt;
    return png;
}

std::optional<std::string> DesktopKeyIcons::appVersion(const std::string& appPath) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(appPath, error);
    if (error) return std::nullopt;
    return std::to_string(written.time_since_epoch().count());
}

std::vector<uint8_t> DesktopKeyIcons::operationIconPNG(DeckOperation::Kind kind, bool lit) {
    return DeckOperationIcon::pngData(kind, lit);
}

} // namespace velto
