/*
 * Reduces the folders' listing to a sorted list without repeated identifiers, and narrows such a
 * list by a typed query.
 */
#include "VeltoMacKit/surfaces/InstalledApps.h"

#include "VeltoMacKit/deck/LocalizedCompare.h"
#include "VeltoMacKit/deck/UnicodeText.h"

#include <algorithm>
#include <set>

namespace velto {

std::vector<InstalledApps::App> InstalledApps::scan(Folders& folders) {
    std::vector<App> out;
    std::set<std::string> seen;
    // The insertion succeeds only for an identifier not seen before, so the folder listed first
    // wins.
    for (auto& app : folders.applications())
        if (seen.insert(app.bundleID).second) out.push_back(std::move(app));
    // Stable, so apps whose names compare equal stay in folder order.
    std::stable_sort(out.begin(), out.end(),
                     [](const App& a, const App& b) { return localizedStandardLess(a.name, b.name); });
    return out;
}

std::vector<InstalledApps::App> InstalledApps::filter(std::span<const App> apps, std::string_view query) {
    // A query of nothing but spaces becomes empty and so matches everything.
    const std::string trimmed = unicode::trimmingWhitespace(query);
    std::vector<App> out;
    for (const auto& app : apps)
        if (trimmed.empty() || containsIgnoringCaseAndDiacritics(app.name, trimmed)) out.push_back(app);
    return out;
}

} // namespace velto
