#pragma once

// The applications installed on the desktop, for the deck editor's app library, and the search over them as
// the user types. Nothing is cached: every scan reads the application folders afresh.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

struct InstalledApps {
    struct App {
        // The application's file.
        std::string url;
        std::string bundleID;
        // By the resolver's rule.
        std::string name;
        const std::string& id() const { return bundleID; }
        bool operator==(const App&) const = default;
    };

    // The applications the folders hold, as the desktop lists them.
    class Folders {
    public:
        virtual ~Folders() = default;
        // Every listed application of the application folders, the folder that takes precedence first and
        // in listing order within a folder; an identifier may come more than once.
        virtual std::vector<App> applications() = 0;
    };

    // One app per identifier (the first found wins), sorted by name as lists shown to the user are.
    static std::vector<App> scan(Folders& folders);
    // The apps whose name contains the query (trimmed of spaces and tabs at both ends) with case and
    // diacritics ignored, in the list's order; an empty query keeps them all. Identifiers are not searched.
    static std::vector<App> filter(std::span<const App> apps, std::string_view query);
};

} // namespace velto
