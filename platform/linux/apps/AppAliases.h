#pragma once

// The catalogue's apps under the desktop-file IDs they install on Linux (AppAliases.txt).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

class AppAliases {
public:
    // The table compiled into the program, read once.
    static const AppAliases& builtIn();
    // A table from text in the same form: "identifier alias alias ...", "#" starting a comment.
    static AppAliases parse(std::string_view text);

    // The desktop-file IDs of the app with this catalogue identifier, in the order to try; empty for none.
    const std::vector<std::string>& aliases(std::string_view identifier) const;
    // The catalogue identifier of the app a desktop-file ID belongs to, or none.
    std::optional<std::string> catalogueIdentifier(std::string_view desktopFileID) const;

private:
    std::vector<std::pair<std::string, std::vector<std::string>>> lines_;
};

} // namespace velto
