/*
 * Translates symbol names into icon names through one table fixed at compile time, read in two
 * ways: one symbol looked up, or all rows handed out. Both give views of string literals in static
 * storage, so nothing is allocated or freed, and results stay valid for the whole run. No state
 * changes after compilation, so calls need no order or lock. The array's length is written by hand
 * and must grow with its rows: too many rows fail to compile, while too few leave empty pairs at
 * the end, which an empty symbol would match.
 */
#include "VeltoMacKit/icons/SymbolIcons.h"

#include <array>

namespace velto {

namespace {

// Symbolic icons of the Adwaita theme (adwaita-icon-theme), chosen for what each key, tab or row shows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> kTable{{
    {"circle.fill", "media-record-symbolic"},
    {"square.stack.3d.up.fill", "view-app-grid-symbolic"},
    {"mic.fill", "audio-input-microphone-symbolic"},
    {"mic.slash.fill", "microphone-disabled-symbolic"},
    {"speaker.wave.2.fill", "audio-volume-high-symbolic"},
    {"speaker.slash.fill", "audio-volume-muted-symbolic"},
    {"video.fill", "camera-video-symbolic"},
    {"camera.viewfinder", "applets-screenshooter-symbolic"},
    {"record.circle", "media-record-symbolic"},
    {"rectangle.on.rectangle.slash.fill", "view-conceal-symbolic"},
    {"rectangle.3.group.fill", "view-grid-symbolic"},
    {"menubar.dock.rectangle", "preferences-desktop-wallpaper-symbolic"},
    {"lock.fill", "system-lock-screen-symbolic"},
    {"moon.fill", "weather-clear-night-symbolic"},
    {"playpause.fill", "media-playback-start-symbolic"},
    {"forward.fill", "media-skip-forward-symbolic"},
    {"backward.fill", "media-skip-backward-symbolic"},
    {"link", "web-browser-symbolic"},
    {"rectangle.dashed.badge.record", "video-display-symbolic"},
    {"wand.and.stars", "system-run-symbolic"},
    // The settings window's tabs and rows.
    {"gearshape", "emblem-system-symbolic"},
    {"antenna.radiowaves.left.and.right", "network-cellular-signal-excellent-symbolic"},
    {"square.grid.3x3", "view-app-grid-symbolic"},
    {"sparkles", "starred-symbolic"},
    {"hand.draw", "input-touchpad-symbolic"},
    {"arrow.triangle.branch", "media-playlist-shuffle-symbolic"},
    {"cable.connector", "network-wired-symbolic"},
    {"cable.connector.horizontal", "network-wired-symbolic"},
    {"wifi", "network-wireless-symbolic"},
    {"wave.3.right", "bluetooth-symbolic"},
    {"arrow.triangle.2.circlepath", "view-refresh-symbolic"},
    {"questionmark.circle", "dialog-question-symbolic"},
    {"exclamationmark.triangle", "dialog-warning-symbolic"},
    {"iphone", "phone-apple-iphone-symbolic"},
    // Controls' own marks: a pop-up's chevron, a disclosure's chevron and a chosen item's check.
    {"chevron.down", "pan-down-symbolic"},
    {"chevron.right", "pan-end-symbolic"},
    {"checkmark", "object-select-symbolic"},
    // The slider columns' kinds, top and bottom.
    {"speaker.wave.3.fill", "audio-volume-high-symbolic"},
    {"speaker.fill", "audio-volume-low-symbolic"},
    {"sun.max.fill", "display-brightness-symbolic"},
    {"sun.min", "weather-clear-symbolic"},
    {"mic.and.signal.meter.fill", "microphone-sensitivity-high-symbolic"},
    {"mic", "audio-input-microphone-symbolic"},
    {"music.note.list", "folder-music-symbolic"},
    {"music.note", "audio-x-generic-symbolic"},
    // The deck editor's page controls, search field, library rows and key marks.
    {"chevron.left", "pan-start-symbolic"},
    {"plus", "list-add-symbolic"},
    {"minus", "list-remove-symbolic"},
    {"magnifyingglass", "edit-find-symbolic"},
    {"line.3.horizontal", "list-drag-handle-symbolic"},
    {"slider.horizontal.3", "emblem-system-symbolic"},
    // Drawn over a dark disc.
    {"xmark.circle.fill", "window-close-symbolic"},
}};

} // namespace

// Gives none for an unknown symbol without applying `fallbackSymbol` itself, so a caller can tell
// a miss from a real "circle.fill". That symbol's own row must stay in the table, or looking up
// the fallback would give none too.
std::optional<std::string_view> SymbolIcons::iconName(std::string_view symbol) {
    // The whole name must match, case included: "mic" passes over "mic.fill" and goes on to its
    // own row, giving "audio-input-microphone-symbolic". The first match wins, so a second row for
    // the same symbol would never be reached.
    for (const auto& [name, icon] : kTable)
        if (name == symbol) return icon;
    return std::nullopt;
}

// Rows come in table order, not sorted. Icon names repeat ("circle.fill" and "record.circle" both
// give "media-record-symbolic"), so the table can't be turned round into a map from icon to symbol
// without losing rows.
std::span<const std::pair<std::string_view, std::string_view>> SymbolIcons::table() {
    return kTable;
}

} // namespace velto
