#include "VeltoMacKit/icons/IconTheme.h"

#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/UserFile.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unordered_map>

namespace velto {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, separator);)
        if (!item.empty()) out.push_back(item);
    return out;
}

std::string trimmed(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

int number(const std::string& s, int fallback) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    return end == s.c_str() ? fallback : int(v);
}

// A theme's name, from the desktop's settings or an index's Inherits: a folder's name, never a way elsewhere.
bool isThemeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// An index.theme read as sections of keys.
using Sections = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

// Larger than any theme's index (hicolor's, with every size and scale, is 55 KB).
constexpr std::size_t kMostIndexBytes = 4 << 20;
// Far more size folders than any theme names, and more icons than any folder holds.
constexpr std::size_t kMostFolders = 4096;
constexpr std::size_t kMostNames = 1 << 16;
// A folder changed this recently may change again within the same tick of its time of change, unseen: it
// is listed again at the next look.
constexpr auto kSettled = std::chrono::seconds(2);

Sections parse(const std::string& text) {
    Sections sections;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            sections.push_back({line.substr(1, line.size() - 2), {}});
        } else if (const auto eq = line.find('='); eq != std::string::npos && !sections.empty()) {
            sections.back().second.emplace_back(trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1)));
        }
    }
    return sections;
}

std::string value(const Sections& sections, const std::string& section, const std::string& key) {
    for (const auto& [name, keys] : sections)
        if (name == section)
            for (const auto& [k, v] : keys)
                if (k == key) return v;
    return {};
}

std::vector<fs::path> environmentBases() {
    std::vector<fs::path> out;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home)
        out.push_back(fs::path(home) / "icons");
    else if (const char* h = std::getenv("HOME"); h && *h)
        out.push_back(fs::path(h) / ".local/share/icons");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    for (const auto& dir : split(dirs && *dirs ? dirs : "/usr/local/share:/usr/share", ':'))
        out.push_back(fs::path(dir) / "icons");
    return out;
}

// A folder of icons of one size, as a theme's index describes it.
struct SizeFolder {
    // Below the theme's folder; empty for a folder of pixmaps itself.
    std::string relative;
    int size = 0, minSize = 0, maxSize = 0, threshold = 2;
    enum class Type { fixed, scalable, threshold } type = Type::threshold;

    int distance(int wanted) const {
        switch (type) {
        case Type::fixed:
            return std::abs(size - wanted);
        case Type::scalable:
            if (wanted < minSize) return minSize - wanted;
            if (wanted > maxSize) return wanted - maxSize;
            return 0;
        case Type::threshold:
            if (wanted < size - threshold) return size - threshold - wanted;
            if (wanted > size + threshold) return wanted - size - threshold;
            return 0;
        }
        return std::numeric_limits<int>::max();
    }
};

// Which file a folder or an index is, and when it last changed: a change moves one of these.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    long seconds = 0, nanoseconds = 0;
    off_t size = 0;
    bool operator==(const Identity&) const = default;

    static Identity of(const struct stat& info) {
        return {info.st_dev, info.st_ino, long(info.st_mtim.tv_sec), long(info.st_mtim.tv_nsec),
                info.st_size};
    }
};

// One folder as it was listed: its icon files and its folders (links followed), by name.
struct Listing {
    enum class Kind : uint8_t { file, folder };
    Identity identity;
    // Listed well after its last change.
    bool settled = false;
    std::unordered_map<std::string, Kind> names;

    bool hasFile(const std::string& name) const {
        const auto found = names.find(name);
        return found != names.end() && found->second == Kind::file;
    }
    bool hasFolder(const std::string& name) const {
        const auto found = names.find(name);
        return found != names.end() && found->second == Kind::folder;
    }
};

bool isIconFile(std::string_view name) {
    return name.ends_with(".png") || name.ends_with(".svg") || name.ends_with(".xpm");
}

// Lists the folder at `path`; none when it cannot be opened as a folder.
std::shared_ptr<const Listing> listFolder(const fs::path& path) {
    FileDescriptor fd;
    do
        fd = FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    while (!fd && errno == EINTR);
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) return nullptr;
    DIR* folder = ::fdopendir(fd.get());
    if (!folder) return nullptr;
    fd.release();
    const std::unique_ptr<DIR, int (*)(DIR*)> owned(folder, ::closedir);
    auto listing = std::make_shared<Listing>();
    listing->identity = Identity::of(info);
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    listing->settled = std::chrono::system_clock::now() - changed > kSettled;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || listing->names.size() >= kMostNames) continue;
        unsigned char type = entry->d_type;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            // Followed, as an icon file or a size folder that is a link is used; one that leads nowhere is
            // no icon.
            struct stat target {};
            if (::fstatat(::dirfd(folder), entry->d_name, &target, 0) != 0) continue;
            type = S_ISREG(target.st_mode) ? DT_REG : S_ISDIR(target.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_DIR)
            listing->names.emplace(name, Listing::Kind::folder);
        else if (type == DT_REG && isIconFile(name))
            listing->names.emplace(name, Listing::Kind::file);
    }
    return listing;
}

// One theme's folder in one base folder, or a folder of pixmaps, as last looked at.
struct Root {
    // A theme's index was read there (always, for pixmaps).
    bool present = false;
    std::optional<Identity> index;
    std::vector<std::string> inherits;
    std::vector<SizeFolder> folders;
    // The folders listed, by their path below the root ("" the root itself); none for one that is missing.
    std::map<std::string, std::shared_ptr<const Listing>> listed;
    Clock::time_point lookedAt;

    const Listing* listing(const std::string& relative) const {
        const auto found = listed.find(relative);
        return found == listed.end() ? nullptr : found->second.get();
    }
};

// What was listed, for the whole process: every IconTheme shares it. Never destroyed, since a look left to
// end on the reader may keep what it found after the exit began.
struct Roots {
    std::mutex mutex;
    std::map<fs::path, std::shared_ptr<const Root>> roots;

    std::shared_ptr<const Root> kept(const fs::path& root) {
        std::lock_guard lock(mutex);
        const auto found = roots.find(root);
        return found == roots.end() ? nullptr : found->second;
    }
    void keep(const fs::path& root, std::shared_ptr<const Root> looked) {
        std::lock_guard lock(mutex);
        roots[root] = std::move(looked);
    }
};

Roots& roots() {
    static auto* all = new Roots;
    return *all;
}

// Reads the theme's index at `root`/index.theme into `fresh`, or takes it from `old` while it is the same
// file unchanged; false when there is none to read.
bool readIndex(const fs::path& root, const Root* old, Root& fresh) {
    const fs::path file = root / "index.theme";
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const Identity identity = Identity::of(info);
    if (old && old->present && old->index == identity) {
        fresh.inherits = old->inherits;
        fresh.folders = old->folders;
        fresh.index = identity;
        return true;
    }
    // Run on the reader already: this read is made at once.
    const UserFile read = readUserFile(file, kMostIndexBytes);
    if (!read) return false;
    const Sections sections = parse(read.bytes);
    if (sections.empty()) return false;
    for (auto& parent : split(value(sections, "Icon Theme", "Inherits"), ','))
        if (isThemeName(parent)) fresh.inherits.push_back(std::move(parent));
    for (const auto& dir : split(value(sections, "Icon Theme", "Directories"), ',')) {
        if (fresh.folders.size() >= kMostFolders) break;
        // Scaled folders hold icons for high-density screens; images here are drawn at their pixels.
        if (number(value(sections, dir, "Scale"), 1) != 1) continue;
        SizeFolder f;
        f.relative = fs::path(dir).lexically_normal().generic_string();
        if (f.relative.empty() || f.relative.starts_with("..") || f.relative.starts_with("/")) continue;
        f.size = number(value(sections, dir, "Size"), 0);
        f.minSize = number(value(sections, dir, "MinSize"), f.size);
        f.maxSize = number(value(sections, dir, "MaxSize"), f.size);
        f.threshold = number(value(sections, dir, "Threshold"), 2);
        const auto type = value(sections, dir, "Type");
        f.type = type == "Fixed"      ? SizeFolder::Type::fixed
                 : type == "Scalable" ? SizeFolder::Type::scalable
                                      : SizeFolder::Type::threshold;
        fresh.folders.push_back(std::move(f));
    }
    fresh.index = identity;
    return true;
}

// Looks at `root` again, on the reader: its index read again if it changed, each folder it names (and each
// on the way there) stat'ed, and listed again if it changed since `old` listed it. A folder that is missing
// is not looked for: the folder above it is listed, and lists it once it is made.
std::shared_ptr<const Root> lookAgain(const fs::path& root, bool theme, const Root* old) {
    auto fresh = std::make_shared<Root>();
    fresh->lookedAt = Clock::now();
    if (theme) {
        if (!readIndex(root, old, *fresh)) return fresh;
    } else {
        fresh->folders.push_back(SizeFolder{});
    }
    fresh->present = true;
    const auto listed = [&](const std::string& relative) -> const Listing* {
        if (const auto found = fresh->listed.find(relative); found != fresh->listed.end())
            return found->second.get();
        const fs::path path = relative.empty() ? root : root / relative;
        std::shared_ptr<const Listing> listing;
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            std::shared_ptr<const Listing> before;
            if (old)
                if (const auto found = old->listed.find(relative); found != old->listed.end())
                    before = found->second;
            listing = before && before->settled && before->identity == Identity::of(info) ? before
                                                                                          : listFolder(path);
        }
        return fresh->listed.emplace(relative, std::move(listing)).first->second.get();
    };
    for (const auto& folder : fresh->folders) {
        const Listing* above = listed("");
        std::string way;
        for (const auto& part : split(folder.relative, '/')) {
            if (!above || !above->hasFolder(part)) break;
            way = way.empty() ? part : way + "/" + part;
            above = listed(way);
        }
    }
    return fresh;
}

// The best file for `name` at `size`: in the theme's folders, then those of the themes it inherits and
// hicolor, then the pixmaps. `get(root, isTheme)` gives what is known of a root.
template <class Get>
std::optional<fs::path> search(const std::string& name, int size, const std::string& theme,
                               const std::vector<fs::path>& bases, const std::vector<fs::path>& pixmaps,
                               Get get) {
    std::vector<std::string> chain;
    if (isThemeName(theme)) chain.push_back(theme);
    for (std::size_t i = 0; i < chain.size() && i < 8; ++i) {
        std::optional<fs::path> best;
        int bestDistance = std::numeric_limits<int>::max();
        std::vector<std::string> inherits;
        for (const auto& base : bases) {
            const fs::path root = base / chain[i];
            const auto known = get(root, true);
            if (!known || !known->present) continue;
            if (inherits.empty()) inherits = known->inherits;
            for (const auto& folder : known->folders) {
                const Listing* listing = known->listing(folder.relative);
                if (!listing) continue;
                for (const char* extension : {".svg", ".png"}) {
                    const std::string file = name + extension;
                    if (!listing->hasFile(file)) continue;
                    // A larger image scales down better than a smaller one scales up.
                    const int d = folder.distance(size) * 2 +
                                  (folder.size < size && folder.type != SizeFolder::Type::scalable);
                    if (d < bestDistance) best = root / folder.relative / file, bestDistance = d;
                }
            }
        }
        if (best) return best;
        for (const auto& parent : inherits)
            if (std::find(chain.begin(), chain.end(), parent) == chain.end()) chain.push_back(parent);
        if (i + 1 == chain.size() && std::find(chain.begin(), chain.end(), "hicolor") == chain.end())
            chain.push_back("hicolor");
    }
    for (const auto& folder : pixmaps) {
        const auto known = get(folder, false);
        const Listing* listing = known ? known->listing("") : nullptr;
        if (!listing) continue;
        for (const char* extension : {".svg", ".png", ".xpm"})
            if (listing->hasFile(name + extension)) return folder / (name + extension);
    }
    return std::nullopt;
}

} // namespace

IconTheme::IconTheme(std::string theme)
    : IconTheme(std::move(theme), environmentBases(), {"/usr/share/pixmaps"}) {}

IconTheme::IconTheme(std::string theme, std::vector<fs::path> baseFolders,
                     std::vector<fs::path> pixmapFolders, std::chrono::milliseconds lookAgain)
    : theme_(std::move(theme))
    , bases_(std::move(baseFolders))
    , pixmaps_(std::move(pixmapFolders))
    , lookAgain_(lookAgain) {}

std::optional<fs::path> IconTheme::find(std::string_view iconName, int size) const {
    if (iconName.empty() || iconName.find('/') != std::string_view::npos) return std::nullopt;
    const std::string name(iconName);
    // First from what was listed, with no look at the folders while it is recent enough.
    bool stale = false;
    const auto now = Clock::now();
    const auto known = [&](const fs::path& root, bool) {
        auto kept = roots().kept(root);
        if (!kept || now - kept->lookedAt >= lookAgain_) stale = true;
        return kept;
    };
    auto found = search(name, size, theme_, bases_, pixmaps_, known);
    if (!stale) return found;
    // Then with what it visited looked at again, off this thread. Past the wait, the answer stays the one
    // from what was listed before, and the look keeps what it lists once it ends.
    auto told = lookAtUserFilesWithin(
        "icon themes", [name, size, theme = theme_, bases = bases_, pixmaps = pixmaps_, wait = lookAgain_] {
            const auto fresh = [wait](const fs::path& root, bool isTheme) {
                auto kept = roots().kept(root);
                if (!kept || Clock::now() - kept->lookedAt >= wait) {
                    kept = lookAgain(root, isTheme, kept.get());
                    roots().keep(root, kept);
                }
                return kept;
            };
            return search(name, size, theme, bases, pixmaps, fresh);
        });
    return told ? *told : found;
}

} // namespace velto
