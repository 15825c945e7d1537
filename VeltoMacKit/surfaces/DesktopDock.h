#pragma once

// The apps the user keeps in the desktop's dock (its favourites or launchers), in the dock's order. A deck
// that follows the dock shows them.

#include <optional>
#include <string>
#include <vector>

namespace velto {

class DesktopDock {
public:
    // One kept app, as the dock names it: by the file of its application or by its identifier.
    struct Tile {
        std::optional<std::string> path;
        std::optional<std::string> bundleID;
        // The name the dock shows for it, when the dock keeps one of its own.
        std::optional<std::string> label;
        bool operator==(const Tile&) const = default;
    };

    virtual ~DesktopDock() = default;
    // Read afresh on every call; empty when the dock cannot be read.
    virtual std::vector<Tile> tiles() = 0;
    // Whether this desktop keeps a dock that can be read at all; when not, tiles() is empty because there is
    // nothing to read, not because the dock holds nothing.
    virtual bool readable() { return true; }
};

} // namespace velto
