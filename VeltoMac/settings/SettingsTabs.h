#pragma once

// The settings window's five tabs: their names on the command line, titles, symbols and the width each
// pane is given inside the card.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velto {

struct VeltoSettingsView {
    enum class Tab { general, connection, deck, appearance, gestures };

    struct Item {
        Tab tab;
        std::string_view rawValue;
        std::string_view title;
        // A symbol name of the shared symbol table.
        std::string_view symbol;
        int contentWidth;
    };

    static constexpr std::string_view identifierPrefix = "settings.tab";

    // The tab bar's items, in display order; one constant list.
    static std::span<const Item> items();
    static const Item& item(Tab tab);
    static std::string_view rawValue(Tab tab) { return item(tab).rawValue; }
    // In any case: "general" and also "diagnostics" (whose pane lives inside General) give general, the other
    // four names their namesakes, anything else none.
    static std::optional<Tab> tab(std::string_view rawValue);
    // What the command line says of a name that is no tab: the tabs there are, and that General opens.
    static std::string unknownTabText(std::string_view name);
    // The tab named by the argument after the first "--open-settings"; none when the flag is absent, is the
    // last argument or names no tab.
    static std::optional<Tab> launchTab(std::span<const std::string> arguments);
};

} // namespace velto
