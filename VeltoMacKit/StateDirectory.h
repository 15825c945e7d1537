#pragma once

// Where the desktop keeps its own logs: $XDG_STATE_HOME/velto (by default ~/.local/state/velto).

#include <filesystem>
#include <optional>

namespace velto {

struct StateDirectory {
    // The velto folder under the user's state home; not created.
    static std::filesystem::path path();
    // Creates the folder and any missing parents, each new one 0700 (owner only), and narrows the folder
    // itself to 0700 when it is the user's and was looser. False when it is not a folder afterwards.
    static bool ensurePrivate(const std::filesystem::path& folder);
};

} // namespace velto
