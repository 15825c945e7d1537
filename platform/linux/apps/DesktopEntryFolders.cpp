/*
 * Lists applications by walking the folders in order of precedence, each with its direct
 * sub-folders. A ".desktop" file gets its ID from its place, and one set of IDs is shared by the
 * whole walk, so the order of the folders decides which file speaks for an ID. That file is then
 * read and, when valid and listed, given its display name by the resolver.
 */
#include "platform/linux/apps/DesktopEntryFolders.h"

#include "VeltoMacKit/deck/DeckAppResolver.h"
#include "platform/linux/apps/DesktopEntryBundles.h"

#include <algorithm>
#include <set>

namespace velto {

namespace {

namespace fs = std::filesystem;

// The visible entries of a folder by name, so that a listing is the same every time; empty when it cannot be
// listed.
std::vector<fs::directory_entry> listing(const fs::path& folder) {
    std::vector<fs::directory_entry> out;
    std::error_code error;
    // A directory iterator gives entries in no set order, hence the sort below. An error while
    // stepping ends the loop but keeps the entries gathered until then.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (!it->path().filename().string().starts_with('.')) out.push_back(*it);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return out;
}

bool isEntry(const fs::path& file) {
    return file.extension() == ".desktop";
}

} // namespace

DesktopEntryFolders::DesktopEntryFolders(std::vector<std::filesystem::path> folders)
    : folders_(folders.empty() ? DesktopEntryBundles::applicationFolders() : std::move(folders)) {}

std::vector<InstalledApps::App> DesktopEntryFolders::applications() {
    DesktopEntryBundles bundles;
    const DeckAppResolver resolver(bundles);
    std::vector<InstalledApps::App> out;
    std::set<std::string> seen;
    const auto add = [&](const fs::path& file, std::string id) {
        // The first entry of an ID decides, also when it hides the app.
        if (!seen.insert(id).second) return;
        bool listed = false;
        const auto bundle = DesktopEntryBundles::readEntry(file.string(), id, &listed);
        if (!bundle || !listed) return;
        out.push_back({file.string(), id, resolver.displayName(file.string(), bundle)});
    };
    for (const auto& folder : folders_) {
        for (const auto& entry : listing(folder)) {
            std::error_code error;
            // is_directory follows links. A folder that is itself named "x.desktop" fails this
            // test and is walked as a sub-folder below.
            if (isEntry(entry.path()) && !entry.is_directory(error)) {
                // stem() drops only the last ending: "org.gnome.Terminal.desktop" gives
                // "org.gnome.Terminal".
                add(entry.path(), entry.path().stem().string());
            } else if (entry.is_directory(error) && !error) {
                for (const auto& inner : listing(entry.path()))
                    if (isEntry(inner.path()) && !inner.is_directory(error))
                        add(inner.path(),
                            entry.path().filename().string() + "-" + inner.path().stem().string());
            }
        }
    }
    return out;
}

} // namespace velto
