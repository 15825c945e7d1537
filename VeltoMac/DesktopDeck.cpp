#include "VeltoMac/DesktopDeck.h"

#include "VeltoMacKit/actions/DesktopActionSet.h"
#include "VeltoMacKit/actions/MediaKeyPoster.h"
#include "VeltoMacKit/actions/ScriptRunner.h"
#include "VeltoMacKit/actions/WindowTiler.h"
#include "platform/linux/apps/AppAliases.h"
#include "platform/linux/apps/DesktopSystemTools.h"
#include "platform/linux/apps/GioAppOpener.h"
#include "platform/linux/dbus/LogindSessionLock.h"
#include "platform/linux/process/SpawnedChildProcessRunner.h"
#include "platform/linux/process/SpawnedProcessLauncher.h"
#include "platform/linux/windows/EwmhDesktopApplications.h"
#include "platform/linux/windows/EwmhDesktopWindows.h"
#include "platform/linux/windows/X11DisplayPower.h"
#include "platform/linux/windows/X11Pasteboard.h"

#include <cstdlib>

namespace velto {

DeckDesktop DesktopDeck::ports(Options options) {
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    const bool wayland = !variable("WAYLAND_DISPLAY").empty() || variable("XDG_SESSION_TYPE") == "wayland";
    auto applications = std::make_shared<EwmhDesktopApplications>(
        EwmhDesktopApplications::Options{options.displayName, options.workspace, options.processes, wayland});
    // A running app comes forward through the window manager; GIO launches the others.
    auto opener = std::make_shared<GioAppOpener>(
        GioAppOpener::Options{[applications](const std::string& id) { return applications->activate(id); }});
    // Launching, opening and the tools run on these two threads, never on the hub's; the launcher's one
    // reaper watches every child it started there too.
    auto offThread = std::make_shared<OffThreadCalls>(2);
    auto launcher = std::make_shared<SpawnedProcessLauncher>(offThread);
    auto lock = std::make_shared<LogindSessionLock>();

    DesktopSystemTools::Options tools;
    tools.opener = opener;
    tools.processes = launcher;
    tools.displaysOff = [display = options.displayName] { return X11DisplayPower::sleepDisplays(display); };
    tools.lock = [lock] { return lock->lock(); };
    DesktopCapture::Options capture;
    capture.toClipboard = std::move(options.imageToClipboard);
    tools.capture = std::make_shared<DesktopCapture>(std::move(capture));

    DesktopActionSet::Parts parts;
    parts.injector = options.injector;
    parts.shortcuts = std::make_shared<SystemShortcut>(options.hotKeys);
    parts.menus = std::move(options.menus);
    auto windows = options.windows ? std::move(options.windows)
                                   : std::make_shared<EwmhDesktopWindows>(options.displayName);
    parts.windows = std::make_shared<WindowTiler>(options.processes, std::move(windows));
    parts.scripts = std::make_shared<ScriptRunner>(std::make_shared<SpawnedChildProcessRunner>());
    parts.mediaKeys = std::make_shared<MediaKeyPoster>(options.injector);
    parts.microphone = std::move(options.microphone);
    parts.output = std::make_shared<SystemOutputMute>(std::move(options.audio));
    parts.overview = std::move(options.overlay);

    DeckDesktop desktop;
    desktop.applications = applications;
    desktop.pasteboard = std::make_shared<X11Pasteboard>(X11Pasteboard::Options{options.displayName});
    desktop.opener = opener;
    desktop.processes = launcher;
    desktop.tools = std::make_shared<DesktopSystemTools>(std::move(tools));
    desktop.actions = std::make_shared<DesktopActionSet>(std::move(parts));
    desktop.studio = std::move(options.studio);
    desktop.players = std::move(options.players);
    desktop.catalogueIdentifier = [](const std::string& id) {
        return AppAliases::builtIn().catalogueIdentifier(id);
    };
    // The launcher keeps the calls' executor for its children; the desktop's last copy stops the threads.
    desktop.offThread = OffThreadCalls::stoppingHandle(std::move(offThread));
    return desktop;
}

asio::awaitable<SliderStateMessage> SliderTargets::state(std::optional<SliderSetMessage::Kind> left,
                                                         std::optional<SliderSetMessage::Kind> right) {
    std::vector<std::optional<SliderSetMessage::Kind>> kinds{left, right};
    SliderStateMessage message;
    message.entries = co_await bridge_->state(std::move(kinds));
    co_return message;
}

} // namespace velto
