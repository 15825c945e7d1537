#pragma once

// What the phone-surface publishers use of the desktop and of the hub: its main executor and clock, the
// running applications, the installed ones, the dock, the key icons, the audio devices and who records, and
// other applications' menus. One value for all three publishers; each takes what it needs.

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/actions/AudioDevices.h"
#include "VeltoMacKit/deck/AppBundles.h"
#include "VeltoMacKit/deck/MenuTitleLookup.h"
#include "VeltoMacKit/surfaces/AppUsageTracker.h"
#include "VeltoMacKit/surfaces/DesktopDock.h"
#include "VeltoMacKit/surfaces/DeviceActivity.h"
#include "VeltoMacKit/surfaces/KeyIcons.h"
#include "VeltoMacKit/surfaces/Workspace.h"

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto {

inline constexpr Logger kSurfacesLogger{kMacSubsystem, "surfaces"};

struct SurfacePorts {
    // The hub's main executor: every publisher lives on it, and its polls and notifications run there.
    asio::any_io_executor mainExecutor;
    // The hub's clock, which the one-second polls sleep on.
    std::shared_ptr<SleepClock> clock;
    // Required by every publisher.
    std::shared_ptr<Workspace> workspace;
    // Required by the deck and the trackpad dock: installed applications and their icons.
    std::shared_ptr<AppBundles> bundles;
    std::shared_ptr<KeyIcons> icons;
    // The rest may be missing: no dock reads as an empty dock, no audio devices as nothing muted, nobody
    // recording, and no menus as menu items that show their stored titles.
    std::shared_ptr<DesktopDock> dock;
    std::shared_ptr<AudioDevices> audio;
    std::shared_ptr<AudioCaptureClients> capture;
    std::shared_ptr<MenuTitleLookup> menus;
    // The catalogue identifier (the context strip's table key) of an application with this desktop-file ID;
    // none when it has none. Missing: apps are looked up by their own identifier only.
    std::function<std::optional<std::string>(const std::string&)> catalogueIdentifier;
    // The wall-clock time the usage ranking is asked at; missing means the system clock.
    std::function<AppUsageTracker::Time()> wallClock;
    // Where a poll's unexpected failure is logged.
    Logger logger = kSurfacesLogger;
};

} // namespace velto
