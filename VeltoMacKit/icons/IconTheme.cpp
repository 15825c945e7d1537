#include "VeltoMacKit/icons/IconTheme.h"

#include "VeltoCore/base/UserFile.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace velto {

namespace {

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

// An index.theme read as sections of keys.
using Sections = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

// Larger than any theme's index (hicolor's, with every size and scale, is 55 KB).
constexpr std::size_t kMostIndexBytes = 4 << 20;

// None unless the index is a regular file that answers: themes are looked up on the GUI thread too.
Sections readIndex(const std::filesystem::path& file) {
    Sections sections;
    const UserFile read = readUserFileWithin(file, kMostIndexBytes);
    if (!read) return sections;
    std::istringstream in(read.bytes);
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

std::vector<std::filesystem::path> environmentBases() {
    std::vector<std::filesystem::path> out;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home)
        out.push_back(std::filesystem::path(home) / "icons");
    else if (const char* h = std::getenv("HOME"); h && *h)
        out.push_back(std::filesystem::path(h) / ".local/share/icons");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    for (const auto& dir : split(dirs && *dirs ? dirs : "/usr/local/share:/usr/share", ':'))
        out.push_back(std::filesystem::path(dir) / "icons");
    return out;
}

} // namespace

int IconTheme::Folder::distance(int wanted) const {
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

IconTheme::IconTheme(std::string theme)
    : IconTheme(std::move(theme), environmentBases(), {"/usr/share/pixmaps"}) {}

IconTheme::IconTheme(std::string theme, std::vector<std::filesystem::path> baseFolders,
                     std::vector<std::filesystem::path> pixmapFolders)
    : theme_(std::move(theme))
    , bases_(std::move(baseFolders))
    , pixmaps_(std::move(pixmapFolders)) {}

const IconTheme::Theme& IconTheme::theme(const std::string& name) const {
    std::lock_guard lock(cache_->mutex);
    if (const auto it = cache_->themes.find(name); it != cache_->themes.end()) return it->second;
    Theme t;
    auto& out = t.folders;
    for (const auto& base : bases_) {
        const auto root = base / name;
        const auto sections = readIndex(root / "index.theme");
        if (sections.empty()) continue;
        if (t.inherits.empty()) t.inherits = split(value(sections, "Icon Theme", "Inherits"), ',');
        for (const auto& dir : split(value(sections, "Icon Theme", "Directories"), ',')) {
            // Scaled folders hold icons for high-density screens; images here are drawn at their pixels.
            if (number(value(sections, dir, "Scale"), 1) != 1) continue;
            Folder f;
            f.path = root / dir;
            f.size = number(value(sections, dir, "Size"), 0);
            f.minSize = number(value(sections, dir, "MinSize"), f.size);
            f.maxSize = number(value(sections, dir, "MaxSize"), f.size);
            f.threshold = number(value(sections, dir, "Threshold"), 2);
            const auto type = value(sections, dir, "Type");
            f.type = type == "Fixed"      ? Folder::Type::fixed
                     : type == "Scalable" ? Folder::Type::scalable
                                          : Folder::Type::threshold;
            out.push_back(std::move(f));
        }
    }
    return cache_->themes.emplace(name, std::move(t)).first->second;
}

std::optional<std::filesystem::path> IconTheme::find(std::string_view iconName, int size) const {
    if (iconName.empty() || iconName.find('/') != std::string_view::npos) return std::nullopt;
    const std::string name(iconName);
    std::vector<std::string> chain{theme_};
    for (std::size_t i = 0; i < chain.size() && i < 8; ++i) {
        const Theme& t = theme(chain[i]);
        std::optional<std::filesystem::path> best;
        int bestDistance = std::numeric_limits<int>::max();
        for (const auto& folder : t.folders) {
            for (const char* extension : {".svg", ".png"}) {
                const auto file = folder.path / (name + extension);
                std::error_code ec;
                if (!std::filesystem::is_regular_file(file, ec)) continue;
                // A larger image scales down better than a smaller one scales up.
                const int d =
                    folder.distance(size) * 2 + (folder.size < size && folder.type != Folder::Type::scalable);
                if (d < bestDistance) best = file, bestDistance = d;
            }
        }
        if (best) return best;
        for (const auto& parent : t.inherits)
            if (std::find(chain.begin(), chain.end(), parent) == chain.end()) chain.push_back(parent);
        if (i + 1 == chain.size() && std::find(chain.begin(), chain.end(), "hicolor") == chain.end())
            chain.push_back("hicolor");
    }
    for (const auto& folder : pixmaps_)
        for (const char* extension : {".svg", ".png", ".xpm"}) {
            const auto file = folder / (name + extension);
            std::error_code ec;
            if (std::filesystem::is_regular_file(file, ec)) return file;
        }
    return std::nullopt;
}

} // namespace velto
