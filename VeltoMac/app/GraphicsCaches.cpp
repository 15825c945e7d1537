#include "VeltoMac/app/GraphicsCaches.h"

#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/ProcessEnvironment.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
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

// The names in the open folder `folder`, at most `budget` of them (false past it).
bool namesIn(int folder, std::vector<std::string>& names, std::size_t& budget) {
    FileDescriptor listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
    if (!listing) return false;
    listed.release();
    const std::unique_ptr<DIR, int (*)(DIR*)> owned(listing, ::closedir);
    errno = 0;
    while (const dirent* item = ::readdir(listing)) {
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        if (budget == 0) return false;
        --budget;
        names.emplace_back(name);
    }
    return errno == 0;
}

// Removes everything in the open folder `folder`, reached from it alone and following no link (a link is
// removed, never what it leads to). Whether the folder was then seen empty.
bool emptyFolder(int folder, int levels, std::size_t& budget) {
    std::vector<std::string> names;
    if (!namesIn(folder, names, budget)) return false;
    for (const auto& name : names) {
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR || levels == 0) return false;
        FileDescriptor below(
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!below || !emptyFolder(below.get(), levels - 1, budget)) return false;
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return false;
    }
    std::vector<std::string> left;
    std::size_t once = 1;
    return namesIn(folder, left, once) && left.empty();
}

} // namespace

UserFolderBounds GraphicsCaches::cacheBounds() {
    UserFolderBounds bounds;
    bounds.depth = 3;
    bounds.mostEntries = 2048;
    bounds.mostFileBytes = std::size_t(8) << 20;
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
    // until then.
    const int folder = held.fd.release();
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
        if (!emptyFolder(folder, kMostEmptiedLevels, budget)) {
            off(fmt::format("{}: it {}", where(), look.problem()));
            return;
        }
        said_.push_back(
            fmt::format("cannot use {}: it {} - the GL shader cache was emptied", where(), look.problem()));
        break;
    }
    }
    ProcessEnvironment::setForThisProcess(kCacheDirectory, reached.string());
}

} // namespace velto
