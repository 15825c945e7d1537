#pragma once

// Where the desktop keeps its own logs: $XDG_STATE_HOME/velto (by default ~/.local/state/velto).

#include "VeltoCore/base/PrivateFile.h"

#include <filesystem>
#include <optional>

namespace velto {

struct StateDirectory {
    // The velto folder under the user's state home; not created.
    static std::filesystem::path path();
    // Creates the folder and any missing parents, each new one 0700 (owner only), and opens it: only a folder
    // of this user's own, never through a link in its place, narrowed to 0700 when it was looser. Otherwise
    // the answer says why, and the folder is not to be used.
    static PrivateFolder ensurePrivate(const std::filesystem::path& folder);
};

} // namespace velto
