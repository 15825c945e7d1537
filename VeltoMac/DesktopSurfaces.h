#pragma once

// The real Linux backends behind the phone surfaces' ports: running and frontmost applications from the
// window manager's EWMH lists, applications as desktop entries, the dock from GNOME Shell's favourites or
// Plasma's task-manager launchers, key icons from the icon theme, the default audio devices and who records
// from them through PulseAudio, other applications' menus through AT-SPI, and the catalogue's identifiers
// through the alias table. The hub builds its three publishers, its usage ranking and the editor's app
// library from these.

#include "VeltoMacKit/UserDefaults.h"
#include "VeltoMacKit/deck/MenuTitleLookup.h"
#include "VeltoMacKit/surfaces/AppUsageTracker.h"
#include "VeltoMacKit/surfaces/InstalledApps.h"
#include "VeltoMacKit/surfaces/SurfacePorts.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class ProcRunningApplications;

struct DesktopSurfaces {
    // Where the usage ranking is stored, and the identifier whose activations it never counts.
    static constexpr const char* usageKey = "com.velto.mac.rail.usage";
    static constexpr const char* ownBundleID = "com.velto.mac";

    struct Options {
        // The hub's main executor and clock, which the publishers live and poll on.
        asio::any_io_executor mainExecutor;
        std::shared_ptr<SleepClock> clock;
        // The X display; $DISPLAY when empty.
        std::string displayName;
        // The PulseAudio server ("unix:/path"); the user's own when empty.
        std::string pulseServer;
        // Reads one string-list setting of a schema (GNOME Shell's favourites); the session's GSettings when
        // missing.
        std::function<std::optional<std::vector<std::string>>(const std::string&, const std::string&)>
            settings;
        // Where Plasma's configuration is; $XDG_CONFIG_HOME when empty.
        std::filesystem::path configHome;
        // Other applications' menus, when the hub's actions already read them; else a reader of its own.
        std::shared_ptr<MenuTitleLookup> menus;
        // Which app each process runs, when the hub's actions already ask; else runningApplications().
        std::shared_ptr<ProcRunningApplications> processes;
    };

    // Never fails: a display that does not open gives a workspace with no applications, an absent sound
    // server no devices and nobody recording.
    static SurfacePorts ports(Options options);
    // Which app each process runs, from /proc; a program's name counts as an app only when an entry has
    // exactly that ID, not through an alias.
    static std::shared_ptr<ProcRunningApplications> runningApplications();
    // The hub's one usage ranking, loaded from `defaults`. It counts only apps the desktop lists in its
    // menus, and none of this program's own windows.
    static std::shared_ptr<AppUsageTracker> usage(std::shared_ptr<UserDefaults> defaults);
    // The desktop's installed applications for the editor's library, sorted by name.
    static std::vector<InstalledApps::App> installedApps();
};

} // namespace velto
