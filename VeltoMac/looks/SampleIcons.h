#pragma once

// The app icons on the Appearance pane's glass preview: the Mac's browser, mail and terminal apps as they
// are named in the shared settings, each taken from the desktop's own app of that kind (its default web
// browser, its default mail client, its first terminal). An app that is not installed is skipped; with none
// at all the preview shows the generic application icon.

#include <QImage>
#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace velto {

struct SampleIcons {
    static constexpr std::array<std::string_view, 3> bundleIdentifiers{"com.apple.Safari", "com.apple.mail",
                                                                       "com.apple.Terminal"};
    // An installed app's icon for one of the identifiers, or none.
    using Lookup = std::function<std::optional<QImage>(std::string_view bundleID)>;

    // The icons in the identifiers' order; `fallback` alone when none is found.
    static std::vector<QImage> build(const Lookup& lookup, const QImage& fallback);
    // The desktop's app of the identifier's kind, through its desktop entry.
    static std::optional<QImage> desktopIcon(std::string_view bundleID);
    // The icon theme's generic application icon; a null image when the theme has none.
    static QImage applicationIcon();
    // Built from the desktop once, at the first call, and kept for the life of the process.
    static const std::vector<QImage>& shared();
};

} // namespace velto
