#pragma once

// Turns a stored app key (a path and an identifier) into the application installed now, a dropped
// application file into a deck entry, and an application into the name to show.

#include "VeltoMacKit/deck/AppBundles.h"
#include "VeltoMacKit/deck/DeckEntry.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velto {

class DeckAppResolver {
public:
    struct Resolved {
        // The application's file.
        std::string url;
        UnicodeText bundleID;
        UnicodeText name;
        bool operator==(const Resolved&) const = default;
    };

    explicit DeckAppResolver(AppBundles& bundles)
        : bundles_(bundles) {}

    // The application at the stored path when one opens there (with its own identifier, whatever was
    // stored); else the installed application with the stored identifier; else none. An action key
    // resolves to none.
    std::optional<Resolved> resolve(const std::string& path, const std::string& bundleID) const;
    // An entry for a dropped file on `slot`: only an application's file with an identifier.
    std::optional<DeckEntry> entryForDroppedFile(const std::string& path, uint8_t slot) const;
    // The localized display name, else the display name, when not empty; else the name; else the file name
    // without its extension.
    std::string displayName(const std::string& path,
                            const std::optional<AppBundles::Bundle>& opened = {}) const;
    // An action key's title with its apps named by displayName: what the key shows, in the editor and on
    // the phone.
    std::string displayTitle(const DeckOperation& operation) const;

private:
    AppBundles& bundles_;
};

} // namespace velto

template <> struct std::hash<velto::DeckAppResolver::Resolved> {
    std::size_t operator()(const velto::DeckAppResolver::Resolved& r) const noexcept;
};
