#include "platform/linux/SystemHostName.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace velto {

std::optional<std::string> SystemHostName::prettyHostName(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::optional<std::string> found;
    while (std::getline(lines, line)) {
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key)) continue;
        std::string_view raw(line);
        raw.remove_prefix(key.size());
        std::string value;
        char quote = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (!quote && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote && c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
                value.push_back(raw[++i]);
            } else {
                value.push_back(c);
            }
        }
        found = value;
    }
    if (found && found->empty()) return std::nullopt;
    return found;
}

std::optional<std::string> SystemHostName::localizedHostName() {
    std::ifstream in(machineInfo_);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        if (auto pretty = prettyHostName(text.str())) return pretty;
    }
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

} // namespace velto
