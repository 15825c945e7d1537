/*
 * Builds the settings-reset message and the version label as plain strings from the values passed
 * in or, for the build's own label, from compile-time macros.
 */
#include "VeltoMac/settings/GeneralPane.h"

namespace velto {

namespace {

std::string fromHome(const std::string& path, const std::string& home) {
    // Shortens only at a folder boundary: with home "/home/user", "/home/user/a" becomes "~/a" but
    // "/home/user2/a" stays whole. The length test comes before the index, and a path equal to
    // home is left as it is.
    if (home.empty() || home == "/" || !path.starts_with(home) || path.size() <= home.size() ||
        path[home.size()] != '/')
        return path;
    return "~" + path.substr(home.size());
}

} // namespace

std::string GeneralPane::settingsResetText(const std::string& file, const std::string& why,
                                           const std::optional<std::string>& keptAs,
                                           const std::string& home) {
    // A kept file means the settings start afresh and the message names the copy; without one it
    // names the original file, which blocks saving until it is dealt with.
    if (keptAs)
        return "Velto could not read its settings file (" + why +
               "), so your deck, key gestures, trackpad dock and looks are back to their defaults. The "
               "unreadable file was kept as " +
               fromHome(*keptAs, home) + ".";
    return "Velto could not read its settings file " + fromHome(file, home) + " (" + why +
           "), so it uses the default settings and saves no changes until that file is repaired or removed.";
}

std::string GeneralPane::versionLabel(const std::optional<std::string>& shortVersion,
                                      const std::optional<std::string>& build) {
    return "Velto " + shortVersion.value_or("?") + " (" + build.value_or("?") + ")";
}

std::string GeneralPane::versionLabel() {
    std::optional<std::string> shortVersion;
    std::optional<std::string> build;
#ifdef VELTO_SHORT_VERSION
    // An undefined or empty macro leaves its part unset, so the label shows "?" there instead of a
    // gap.
    if (std::string_view(VELTO_SHORT_VERSION).size() > 0) shortVersion = VELTO_SHORT_VERSION;
#endif
#ifdef VELTO_BUILD_VERSION
    if (std::string_view(VELTO_BUILD_VERSION).size() > 0) build = VELTO_BUILD_VERSION;
#endif
    return versionLabel(shortVersion, build);
}

} // namespace velto
