#include "platform/linux/apps/AppAliases.h"

#include <sstream>

namespace velto {

extern const std::string_view kAppAliasesText; // AppAliasesData.cpp, generated

const AppAliases& AppAliases::builtIn() {
    static const AppAliases table = parse(kAppAliasesText);
    return table;
}

AppAliases AppAliases::parse(std::string_view text) {
    AppAliases out;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string identifier;
        if (!(words >> identifier)) continue;
        std::vector<std::string> aliases;
        for (std::string alias; words >> alias;)
            aliases.push_back(alias);
        out.lines_.emplace_back(std::move(identifier), std::move(aliases));
    }
    return out;
}

const std::vector<std::string>& AppAliases::aliases(std::string_view identifier) const {
    static const std::vector<std::string> none;
    for (const auto& [id, aliases] : lines_)
        if (id == identifier) return aliases;
    return none;
}

std::optional<std::string> AppAliases::catalogueIdentifier(std::string_view desktopFileID) const {
    for (const auto& [id, aliases] : lines_) {
        if (id == desktopFileID) return id;
        for (const auto& alias : aliases)
            if (alias == desktopFileID) return id;
    }
    return std::nullopt;
}

} // namespace velto
