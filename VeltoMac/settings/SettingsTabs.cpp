/*
 * Holds the constant tab table and answers lookups in it by tab and by name. A launch argument
 * goes through launchTab to tab, which compares it with the table's names; unknownTabText builds
 * its list from the same table.
 */
#include "VeltoMac/settings/SettingsTabs.h"

#include <algorithm>
#include <array>

namespace velto {

namespace {

using Tab = VeltoSettingsView::Tab;

// The order must match the Tab enum, because item() uses the enum's value as an index; Tab::deck
// is 2 and finds the third row.
constexpr std::array<VeltoSettingsView::Item, 5> kItems{{
    {Tab::general, "general", "General", "gearshape", 400},
    {Tab::connection, "connection", "Connection", "antenna.radiowaves.left.and.right", 400},
    {Tab::deck, "deck", "Deck & Library", "square.grid.3x3", 760},
    {Tab::appearance, "appearance", "Appearance", "sparkles", 860},
    {Tab::gestures, "gestures", "Gestures", "hand.draw", 400},
}};

} // namespace

std::span<const VeltoSettingsView::Item> VeltoSettingsView::items() {
    return kItems;
}

const VeltoSettingsView::Item& VeltoSettingsView::item(Tab tab) {
    return kItems[size_t(tab)];
}

std::optional<VeltoSettingsView::Tab> VeltoSettingsView::tab(std::string_view rawValue) {
    // The names are ASCII; "Connection" is taken as "connection", as the window's titles spell it.
    const auto named = [rawValue](std::string_view name) {
        // Only the typed side is folded to lower case, so names in the table must be lower case:
        // 'C' becomes 'c', 67 - 65 + 97 = 99. Passing both ends makes names of different length
        // unequal.
        return std::equal(rawValue.begin(), rawValue.end(), name.begin(), name.end(), [](char a, char b) {
            return a == b || (a >= 'A' && a <= 'Z' && a - 'A' + 'a' == b);
        });
    };
    if (named("diagnostics")) return Tab::general;
    for (const auto& item : kItems)
        if (named(item.rawValue)) return item.tab;
    return std::nullopt;
}

std::string VeltoSettingsView::unknownTabText(std::string_view name) {
    std::string names;
    for (const auto& item : kItems)
        names += std::string(names.empty() ? "" : ", ") + std::string(item.rawValue);
    return "--open-settings: no tab is named \"" + std::string(name) + "\" - the tabs are " + names +
           " (diagnostics is in general); opening general";
}

std::optional<VeltoSettingsView::Tab> VeltoSettingsView::launchTab(std::span<const std::string> arguments) {
    const auto flag = std::find(arguments.begin(), arguments.end(), "--open-settings");
    // The flag's position is tested before the one after it, since nothing may be read past the
    // end.
    if (flag == arguments.end() || flag + 1 == arguments.end()) return std::nullopt;
    return tab(*(flag + 1));
}

} // namespace velto
