#pragma once

// The desktop's dock: GNOME Shell's favourite apps (GSettings "org.gnome.shell" "favorite-apps") when that
// schema is installed, else the launchers pinned to KDE Plasma's task manager, else nothing.
//
// Plasma's file is read through the reader of the user's files (the deck and the editor ask on the GUI
// thread): while it does not answer in time, the dock is what the file last held.

#include "VeltoMacKit/surfaces/DesktopDock.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

class DesktopFavourites final : public DesktopDock {
public:
    // Reads one string-list setting; none when its schema or key is not installed.
    using SettingsReader = std::function<std::optional<std::vector<std::string>>(const std::string& schema,
                                                                                 const std::string& key)>;
    static constexpr const char* plasmaAppletsFile = "plasma-org.kde.plasma.desktop-appletsrc";

    // Plasma's configuration is looked for in `configHome` ($XDG_CONFIG_HOME, or ~/.config, when empty).
    explicit DesktopFavourites(SettingsReader settings, std::filesystem::path configHome = {});

    std::vector<Tile> tiles() override;
    // GNOME Shell's setting is installed, or Plasma's applets file can be read (or, while it does not answer
    // in time, was read before).
    bool readable() override;

    // The launchers of the first task manager in a Plasma applets file that has any, in their order:
    // "applications:<ID>.desktop" by ID, "file://" entries by path, "preferred://browser", "filemanager"
    // and "mail" as the desktop's default apps for them (passed over while GIO cannot index the installed
    // applications); anything else is passed over.
    static std::vector<Tile> plasmaLaunchers(std::string_view appletsFile);

private:
    // Plasma's applets file as it reads now, or as it last read while it does not answer; none when there is
    // none to read.
    std::optional<std::string> appletsFile();

    SettingsReader settings_;
    std::filesystem::path configHome_;
    std::mutex mutex_;
    std::optional<std::string> lastRead_;
};

} // namespace velto
