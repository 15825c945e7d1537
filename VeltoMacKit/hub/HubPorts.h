#pragma once

// Everything the hub (VeltoServer) is given: the platform's ports and the seams of the layers around it.

#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/HostNameSource.h"
#include "VeltoMacKit/HubSeams.h"
#include "VeltoMacKit/NetworkInterfaces.h"
#include "VeltoMacKit/UserDefaults.h"
#include "VeltoMacKit/actions/DeckDesktop.h"
#include "VeltoMacKit/actions/OffThreadCalls.h"
#include "VeltoMacKit/deck/DeckEntry.h"
#include "VeltoMacKit/hub/NetworkPresence.h"
#include "VeltoMacKit/surfaces/AppUsageTracker.h"
#include "VeltoMacKit/surfaces/SurfacePorts.h"
#include "input/HotKeyProvider.h"
#include "input/MissionControlOverlay.h"
#include "input/PointerPosting.h"
#include "input/SystemShortcut.h"
#include "security/TrustStore.h"

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// Everything the hub uses of the platform and of the layers around it. The platform ports are required;
// a missing seam leaves that layer out.
struct HubPorts {
    asio::any_io_executor mainExecutor;
    // Where the live session's pump and watchdogs run, each on a strand of its own; none means the main
    // executor's context.
    asio::any_io_executor networkExecutor;
    std::shared_ptr<TrustStore> store;
    // Where the calls on the store run, away from the main executor (a keyring may be slow, or ask the user
    // something); none runs them there. Declared after the store: the calls end first.
    std::shared_ptr<OffThreadCalls> storeCalls;
    // The standard domain.
    std::shared_ptr<UserDefaults> defaults;
    NetworkPresence::ListenerFactory makeListener;
    // The one input-event sink, lent to every session; its event source answers whether input may be
    // posted and which displays there are.
    std::shared_ptr<PointerPosting> poster;
    std::shared_ptr<HostNameSource> hostName;
    std::shared_ptr<NetworkInterfaces> interfaces;
    // Where the hub's unified-log lines go; null means the process-wide sink.
    std::shared_ptr<LogSink> logSink;
    std::shared_ptr<SleepClock> sleepClock;
    std::shared_ptr<TimestampSource> timestamps;
    // The local time of day that stamps hub log lines; null means the wall clock ("HH:mm:ss.SSS").
    std::function<std::string()> timeOfDay;
    // The process arguments, program name first.
    std::vector<std::string> arguments;
    // The desktop dock's apps as deck keys, seeding a deck that followed the dock; none gives no keys.
    std::function<std::vector<DeckEntry>()> dockApps;

    // What the phone surfaces' publishers read of the desktop; none leaves the surfaces out.
    std::optional<SurfacePorts> surfaces;
    // The ranking of the apps the user switches to, for the trackpad dock; required with `surfaces`.
    std::shared_ptr<AppUsageTracker> usage;
    std::shared_ptr<StudioSeam> studio;
    std::shared_ptr<SliderSeam> sliders;
    std::shared_ptr<BluetoothFactorySeam> bluetooth;
    std::shared_ptr<BluetoothAcceptorSeam> bluetoothAcceptor;
    // The desktop a pressed deck or trackpad-dock key acts on; none leaves presses without effect.
    std::optional<DeckDesktop> desktop;
    // The user's system shortcuts; none leaves them unavailable.
    std::shared_ptr<HotKeyProvider> hotKeys;
    // Tells the swipe poster whether the overview is on screen; none means it never is.
    std::shared_ptr<MissionControlOverlay> overlay;
    std::shared_ptr<LogDrainSeam> logDrain;
    std::shared_ptr<ExperimentSeam> experiment;
    // The file that keeps this desktop's identifier apart from the settings; none keeps it in the
    // settings alone.
    std::optional<HeldPath> deviceIdentityFile;
};

} // namespace velto
