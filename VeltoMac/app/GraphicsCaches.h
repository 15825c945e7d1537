#pragma once

// The caches of compiled GL shaders. Drawn with OpenGL, two libraries keep them by name in the user's cache
// folder: Qt its program binaries (qtshadercache-*), and Mesa's GL driver its shader cache
// (mesa_shader_cache/, shared with every other GL program of the user's, read on Qt's render thread during
// the first frame while the GUI thread waits for it). A link there into another user's folder would have
// them write there; a pipe, a link to /dev/zero or a file of gigabytes at an entry the driver reads would
// hold the first frame for good.
//
// Qt's cache is turned off (the driver's keeps the compiled shaders). The driver's cache is kept in a folder
// of Velto's own, $XDG_CACHE_HOME/velto, made and held as Velto makes its own folders, and looked over at
// each start through the user-file reader. What is not a file or folder of the user's, or is larger than
// Velto's own shaders make it, has the cache emptied; a folder that cannot be made, held or emptied, or
// that does not answer in time, has the driver's cache off for the run. Either is said once.

#include "VeltoCore/base/UserFile.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class GraphicsCaches {
public:
    // How far the cache folder is looked over: as deep, with as many entries and files as large as Mesa's
    // caches write for Velto's own windows (the multi-file cache of Mesa 22.3, its single-file cache, and
    // the database cache of Mesa 23 and later).
    static UserFolderBounds cacheBounds();

    // Before the Qt application object and any thread of Qt's or the driver's: the cache folder named by
    // the environment (XDG_CACHE_HOME, else ~/.cache), and the driver told where it is, or that it has none.
    GraphicsCaches();
    // The same with `cacheHome` as the user's cache folder (none: there is no such folder).
    explicit GraphicsCaches(const std::optional<std::filesystem::path>& cacheHome);
    GraphicsCaches(const GraphicsCaches&) = delete;
    GraphicsCaches& operator=(const GraphicsCaches&) = delete;

    // What could not be used, a sentence for the log: "cannot use /home/u/.cache/velto/mesa_shader_cache/
    // 1f/2e…: it is a pipe, not a file - the GL shader cache was emptied".
    const std::vector<std::string>& said() const { return said_; }

private:
    std::vector<std::string> said_;
};

} // namespace velto
