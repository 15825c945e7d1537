#pragma once

// The General pane's texts that are not fixed labels: the version line and the login item's messages.

#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct GeneralPane {
    // The desktop keeps login items as autostart entries: its startup-applications settings show them, and
    // the entry itself is a file in ~/.config/autostart.
    static constexpr std::string_view approvalMessage =
        "Waiting for approval - allow Velto in your desktop's startup applications.";
    static constexpr std::string_view refusalMessage =
        "The autostart entry could not be changed. You can manage it yourself in your desktop's startup "
        "applications or in ~/.config/autostart.";

    // What the panel and the General tab say after the settings file could not be read at start, so that
    // every setting started from its default: why (the defaults' own words, "not JSON") and where the file
    // was kept, or none when it could not be moved and changes are kept in memory only. Paths under `home`
    // are written from "~".
    static std::string settingsResetText(const std::string& file, const std::string& why,
                                         const std::optional<std::string>& keptAs, const std::string& home);

    // "Velto 1.2 (45)"; "?" stands in for a part that is missing.
    static std::string versionLabel(const std::optional<std::string>& shortVersion,
                                    const std::optional<std::string>& build);
    // The label of this build: the project's version and the repository's description at build time.
    static std::string versionLabel();
};

} // namespace velto
