#include "VeltoMac/app/GraphicsCaches.h"

#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/ProcessEnvironment.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <strings.h>
#include <unistd.h>

namespace velto {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCacheDirectory = "MESA_SHADER_CACHE_DIR";
constexpr const char* kCacheDisabled = "MESA_SHADER_CACHE_DISABLE";

// Whether the user turned the driver's cache off, read as the driver reads a yes.
bool offByUser() {
    const char* value = std::getenv(kCacheDisabled);
    if (!value) return false;
    for (const char* yes : {"1", "true", "y", "yes"})
        if (::strcasecmp(value, yes) == 0) return true;
    return false;
}

std::optional<fs::path> cacheHomeFromEnvironment() {
    const char* named = std::getenv("XDG_CACHE_HOME");
    if (named && named[0] == '/') return fs::path(named);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".cache";
    return std::nullopt;
}

// How deep and how many entries an emptying goes: past them, what is left stays and the cache is off.
constexpr int kMostEmptiedLevels = 8;
constexpr std::size_t kMostEmptiedEntries = 20000;

} // namespace

UserFolderBounds GraphicsCaches::cacheBounds() {
    UserFolderBounds bounds;
    // The single-file cache (MESA_DISK_CACHE_SINGLE_FILE) keeps its database four levels down:
    // mesa_shader_cache_sf/<build>/<driver>/foz_cache.foz.
    bounds.depth = 4;
    // The multi-file cache: 256 folders, its index and a few hundred entries of Velto's own per driver
    // version; the database cache of Mesa 23 and later: 50 parts of two files each.
    bounds.mostEntries = 4096;
    // The multi-file cache's index is 1.3 MB; a database file (single-file or one part of the database cache)
    // holds every entry in one file and grows to its part of the cache's size, by default 1 GB in 50 parts.
    bounds.mostFileBytes = std::size_t(64) << 20;
    bounds.ownEntriesOnly = true;
    return bounds;
}

GraphicsCaches::GraphicsCaches()
    : GraphicsCaches(cacheHomeFromEnvironment()) {}

GraphicsCaches::GraphicsCaches(const std::optional<fs::path>& cacheHome) {
    // Qt's program binaries are kept by path in the user's cache folder; the driver's cache already keeps
    // what they would save.
    QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
    if (offByUser()) return;
    const auto off = [&](const std::string& why) {
        ProcessEnvironment::setForThisProcess(kCacheDisabled, "true");
        said_.push_back(fmt::format("cannot use {} - GL shaders are compiled afresh", why));
    };
    if (!cacheHome) {
        off("a cache folder: neither XDG_CACHE_HOME nor HOME names one");
        return;
    }
    const fs::path shown = *cacheHome / "velto";
    PrivateFolder held = HeldPath(shown).makeFolder(Narrow::yes);
    if (!held) {
        off(fmt::format("{}: it {}", shown.string(), held.problem));
        return;
    }
    // The driver reaches the folder through the descriptor held here, whatever stands at its path by now.
    // It may write to its cache from its own threads until the process ends, so the descriptor stays open
    // until then once the driver is told of it; on the ways that turn the cache off it closes.
    const int folder = held.fd.get();
    const fs::path reached = fs::path("/proc/self/fd") / std::to_string(folder);
    const UserFolderLook look = lookOverUserFilesWithin(reached, cacheBounds());
    const auto where = [&] {
        const fs::path below = look.where.lexically_relative(reached);
        return (below.empty() || below == "." ? shown : shown / below).string();
    };
    switch (look.error) {
    case UserFileError::none:
        break;
    // Not reached through its descriptor (no /proc), or not looked over: the driver is kept from it.
    case UserFileError::missing:
    case UserFileError::unreadable:
    case UserFileError::stalled:
        off(fmt::format("{}: it {}", where(), look.problem()));
        return;
    case UserFileError::notRegular:
    case UserFileError::tooLarge: {
        std::size_t budget = kMostEmptiedEntries;
        if (emptyFolderBeneath(folder, kMostEmptiedLevels, budget) != 0) {
            off(fmt::format("{}: it {}", where(), look.problem()));
            return;
        }
        said_.push_back(
            fmt::format("cannot use {}: it {} - the GL shader cache was emptied", where(), look.problem()));
        break;
    }
    }
    ProcessEnvironment::setForThisProcess(kCacheDirectory, reached.string());
    held.fd.release();
}

} // namespace velto
