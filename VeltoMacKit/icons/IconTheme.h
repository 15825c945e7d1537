#pragma once

// Finds an icon by name in the installed icon themes, as the freedesktop icon theme rules place them: the
// named theme, the themes it inherits, then "hicolor", in the XDG data folders' "icons", then
// /usr/share/pixmaps.
//
// A theme names hundreds of size folders (hicolor some 650), most of them empty or missing: trying an icon's
// name in each folder of each theme in the chain cost thousands of stats for every icon. Instead each folder
// of a theme is listed once and kept, for the whole process, and a look-up is answered from what was
// listed, as icon theme caches do. What was listed is looked at again when an icon is asked for and
// `lookAgain` has passed since: each folder kept (and the folder above a missing one) is stat'ed, and one
// whose time of change moved is listed again, so an icon or a size folder installed while Velto runs is
// found. Nothing is looked at while no icon is asked for.
//
// The listing and the looks again go through the reader of the user's files (lookAtUserFilesWithin): a
// look-up is made on the GUI thread too, and a home folder on a network mount that stalls holds it no
// longer than the reader's bound. Until the folders answer, the look-up is answered from what was listed
// before; the look that stalled keeps what it lists once it ends.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

class IconTheme {
public:
    // How long what was listed is taken as it stands.
    static constexpr std::chrono::milliseconds kLookAgain{2000};

    // The folders searched, from the environment: $XDG_DATA_HOME/icons, each $XDG_DATA_DIRS/icons.
    explicit IconTheme(std::string theme = "Adwaita");
    IconTheme(std::string theme, std::vector<std::filesystem::path> baseFolders,
              std::vector<std::filesystem::path> pixmapFolders,
              std::chrono::milliseconds lookAgain = kLookAgain);

    // The file of the icon that best fits `size` pixels (a scalable one when it covers the size), or none.
    std::optional<std::filesystem::path> find(std::string_view iconName, int size) const;

private:
    std::string theme_;
    std::vector<std::filesystem::path> bases_;
    std::vector<std::filesystem::path> pixmaps_;
    std::chrono::milliseconds lookAgain_;
};

} // namespace velto
