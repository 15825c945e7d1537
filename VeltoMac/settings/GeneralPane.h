#pragma once

// The General pane's texts that are not fixed labels: the version line and the login item's messages.

#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct GeneralPane {
    static constexpr std::string_view approvalMessage =
        "Waiting for approval - allow Velto under System Settings \u25B8 General \u25B8 Login Items.";
    static constexpr std::string_view refusalMessage =
        "macOS declined to change this. You can manage it yourself under System Settings \u25B8 General "
        "\u25B8 Login Items.";

    // "Velto 1.2 (45)"; "?" stands in for a part that is missing.
    static std::string versionLabel(const std::optional<std::string>& shortVersion,
                                    const std::optional<std::string>& build);
    // The label of this build: the project's version and the repository's description at build time.
    static std::string versionLabel();
};

} // namespace velto
