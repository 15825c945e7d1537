#pragma once

// The symbol names the deck model uses, as icons of the freedesktop naming scheme. One table, shared by
// everything that draws them.

#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace velto {

struct SymbolIcons {
    // Drawn in place of a symbol that has no icon.
    static constexpr std::string_view fallbackSymbol = "circle.fill";

    // The icon name for a symbol name, or none for a symbol the table does not know.
    static std::optional<std::string_view> iconName(std::string_view symbol);
    // The whole table: symbol name, icon name.
    static std::span<const std::pair<std::string_view, std::string_view>> table();
};

} // namespace velto
