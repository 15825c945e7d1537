/*
 * Builds what the phone surfaces read from a Linux desktop: windows, application entries, icons,
 * favourites, sound and menus. A caller may first take a process list from runningApplications()
 * and hand it to ports(), which threads that one list through the workspace, the sound devices and
 * any menu reader it makes itself. Usage tracking and the installed-apps scan stand apart, each
 * with desktop-entry objects of its own.
 */
#include "VeltoMac/DesktopSurfaces.h"

#include "VeltoMacKit/actions/MenuItemClicker.h"
#include "platform/linux/DesktopHotKeyProvider.h"
#include "platform/linux/apps/AppAliases.h"
#include "platform/linux/apps/DesktopEntryBundles.h"
#include "platform/linux/apps/DesktopEntryFolders.h"
#include "platform/linux/apps/DesktopFavourites.h"
#include "platform/linux/apps/DesktopKeyIcons.h"
#include "platform/linux/apps/WatchedAppBundles.h"
#include "platform/linux/atspi/AtspiAccessibleMenus.h"
#include "platform/linux/audio/PulseAudioDevices.h"
#include "platform/linux/process/ProcRunningApplications.h"
#include "platform/linux/windows/EwmhWorkspace.h"

#include <unistd.h>

namespace velto {

std::shared_ptr<ProcRunningApplications> DesktopSurfaces::runningApplications() {
    auto bundles = std::make_shared<DesktopEntryBundles>();
    return std::make_shared<ProcRunningApplications>("/proc", [bundles](const std::string& id) {
        const auto path = bundles->applicationPath(id);
        // An id counts only if the entry found for it maps back to the very same id; one that
        // leads to an entry with another id is refused.
        return path && DesktopEntryBundles::desktopFileID(*path) == id;
    });
}

SurfacePorts DesktopSurfaces::ports(Options options) {
    // Read once and kept until the application folders or PATH change: the deck asks every second.
    auto bundles = std::make_shared<WatchedAppBundles>(std::make_shared<DesktopEntryBundles>(),
                                                       WatchedAppBundles::desktopEntryFolders());
    // Settled before the workspace, sound and menus below, which must all hold the same list;
    // options.processes is not to be read after this move.
    auto processes = options.processes ? std::move(options.processes) : runningApplications();
    auto workspace = std::make_shared<EwmhWorkspace>(EwmhWorkspace::Options{
        std::move(options.displayName), processes, bundles, &DesktopEntryBundles::desktopIDForWindowClass});
    PulseAudioDevices::Options audio;
    audio.server = std::move(options.pulseServer);
    audio.processes = processes;
    auto pulse = std::make_shared<PulseAudioDevices>(std::move(audio));
    // Must come before the settings are moved into the favourites below.
    if (!options.settings) options.settings = GSettingsReader();

    SurfacePorts ports;
    ports.mainExecutor = std::move(options.mainExecutor);
    ports.clock = std::move(options.clock);
    ports.workspace = std::move(workspace);
    ports.bundles = bundles;
    ports.icons = std::make_shared<DesktopKeyIcons>();
    ports.dock =
        std::make_shared<DesktopFavourites>(std::move(options.settings), std::move(options.configHome));
    // One object fills both roles, so playback and capture share its state.
    ports.audio = pulse;
    ports.capture = pulse;
    // A caller's reader keeps menus shared with the deck; the fallback is given no window list.
    ports.menus = options.menus ? std::move(options.menus)
                                : std::make_shared<MenuItemClicker>(processes,
                                                                    std::make_shared<AtspiAccessibleMenus>());
    ports.catalogueIdentifier = [](const std::string& desktopID) {
        return AppAliases::builtIn().catalogueIdentifier(desktopID);
    };
    return ports;
}

std::shared_ptr<AppUsageTracker> DesktopSurfaces::usage(std::shared_ptr<UserDefaults> defaults) {
    // Apps the desktop keeps out of its menus (a keyring's password prompt) and this program's own windows
    // are nothing the user switches to.
    auto entries = std::make_shared<DesktopEntryBundles>();
    return std::make_shared<AppUsageTracker>(
        std::move(defaults), usageKey, ownBundleID, [entries](const RunningApplication& app) {
            // The id is tested before it is dereferenced, so an application without one is not
            // counted.
            return app.processID != ::getpid() && app.bundleID && entries->isListed(*app.bundleID);
        });
}

// Keeps nothing between calls: each scans afresh.
std::vector<InstalledApps::App> DesktopSurfaces::installedApps() {
    DesktopEntryFolders folders;
    return InstalledApps::scan(folders);
}

} // namespace velto
