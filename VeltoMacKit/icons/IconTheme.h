#pragma once

// Finds an icon by name in the installed icon themes, as the freedesktop icon theme rules place them: the
// named theme, the themes it inherits, then "hicolor", in the XDG data folders' "icons", then
// /usr/share/pixmaps.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

class IconTheme {
public:
    // The folders searched, from the environment: $XDG_DATA_HOME/icons, each $XDG_DATA_DIRS/icons.
    explicit IconTheme(std::string theme = "Adwaita");
    IconTheme(std::string theme, std::vector<std::filesystem::path> baseFolders,
              std::vector<std::filesystem::path> pixmapFolders);

    // The file of the icon that best fits `size` pixels (a scalable one when it covers the size), or none.
    std::optional<std::filesystem::path> find(std::string_view iconName, int size) const;

private:
    struct Folder {
        std::filesystem::path path;
        int size = 0, minSize = 0, maxSize = 0, threshold = 2;
        enum class Type { fixed, scalable, threshold } type = Type::threshold;
        int distance(int wanted) const;
    };
    struct Theme {
        std::vector<Folder> folders;
        std::vector<std::string> inherits;
    };
    // Read once per theme and kept: a theme's folders do not change while the program runs.
    const Theme& theme(const std::string& name) const;

    std::string theme_;
    std::vector<std::filesystem::path> bases_;
    std::vector<std::filesystem::path> pixmaps_;
    // Shared by copies.
    struct Cache {
        std::mutex mutex;
        std::map<std::string, Theme> themes;
    };
    std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

} // namespace velto
