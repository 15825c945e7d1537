#pragma once

// GIO's own look-ups among the installed applications (all of them, the default one for a link or a type, one
// by ID, and every GDesktopAppInfo made, from a file or a key file) first read every application folder into
// one index, going into each sub-folder through links with no end (GLib 2.74): a link there that leads back
// up, to "/" or to "/proc" makes that read go on until memory runs out, with GIO's lock held. So before each
// such call the folders are walked as GIO walks them, within bounds, and past them the call is not made. GIO
// reads the folders again only after they changed, and the walk comes right before every call. GIO also reads
// every entry and its lists of default apps by name, whatever they are: a pipe there (or a socket, a device)
// would hold that read, and the caller, until something writes to it, so the walk refuses those too.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto {

struct GioAppIndex {
    // How deep below an application folder and how many folders the walk goes; each way to a folder counts,
    // as GIO goes each.
    static constexpr int maxDepth = 16;
    static constexpr size_t maxFolders = 1000;

    // Why GIO cannot index the XDG application folders now, said once in the log; none when it can.
    static std::optional<std::string> unusable();
    // Why GIO could not index `folders`; none when it could.
    static std::optional<std::string> whyNot(const std::vector<std::filesystem::path>& folders);
    // Why GIO could not read its lists of default apps in the configuration folders; none when it could.
    static std::optional<std::string> listsUnusable();

    // Makes `lookUp` (GIO's look-ups among the installed applications) on a thread of GIO's own and waits
    // for it at most `bound`: a file GIO reads by name that holds its read (a pipe put there since the walk,
    // a network folder that stalls) then holds that thread, never the caller. None once it is done; else
    // why not, said once in the log. While a look-up has not ended, the next is not made and says so at
    // once. `lookUp` keeps what it writes to alive itself (shared), since it may end after the caller
    // stopped waiting.
    static std::optional<std::string> lookUpWithin(std::function<void()> lookUp,
                                                   std::chrono::milliseconds bound = kLookUpBound);
    static constexpr std::chrono::milliseconds kLookUpBound{1500};
};

} // namespace velto
