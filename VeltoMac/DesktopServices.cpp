#include "VeltoMac/DesktopServices.h"

#include "VeltoBLE/BLEAcceptor.h"
#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/diagnostics/ProcessResources.h"
#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoMac/DesktopDeck.h"
#include "VeltoMac/DesktopSurfaces.h"
#include "VeltoMacKit/LogDrain.h"
#include "VeltoMacKit/MacRadio.h"
#include "VeltoMacKit/PathExperimentRecorder.h"
#include "VeltoMacKit/SharedLogDrain.h"
#include "VeltoMacKit/StateDirectory.h"
#include "VeltoMacKit/surfaces/DockDeckPublisher.h"
#include "input/CGEventPoster.h"
#include "net/SocketListener.h"
#include "platform/linux/AvahiServiceAdvertiser.h"
#include "platform/linux/DescriptorLimit.h"
#include "platform/linux/DesktopHotKeyProvider.h"
#include "platform/linux/DesktopOverlayProbe.h"
#include "platform/linux/FileSecretStore.h"
#include "platform/linux/JournalLogSink.h"
#include "platform/linux/JsonFileUserDefaults.h"
#include "platform/linux/LinuxInputBackend.h"
#include "platform/linux/Nl80211WifiChannelProbe.h"
#include "platform/linux/ProcStatmResourceReader.h"
#include "platform/linux/SecretServiceStudioPassword.h"
#include "platform/linux/SystemHostName.h"
#include "platform/linux/SystemKeychain.h"
#include "platform/linux/SystemNetworkInterfaces.h"
#include "platform/linux/X11InputInjector.h"
#include "platform/linux/atspi/AtspiAccessibleMenus.h"
#include "platform/linux/bluez/BluezServerFactory.h"
#include "platform/linux/dbus/LogindBacklight.h"
#include "platform/linux/dbus/MprisMusicPlayers.h"
#include "platform/linux/process/ProcRunningApplications.h"
#include "platform/linux/windows/EwmhDesktopWindows.h"
#include "security/KeychainTrustStore.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace velto {
namespace {

bool hasFlag(const std::vector<std::string>& arguments, std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

std::filesystem::path privateFolder(const std::filesystem::path& folder) {
    if (!StateDirectory::ensurePrivate(folder))
        throw std::runtime_error("cannot create the folder " + folder.string());
    return folder;
}

} // namespace

void DesktopServices::installProcessWide(std::shared_ptr<OutputWriter> terminal) {
    // Every phone link and handshake costs descriptors; the soft limit alone is easy to exhaust.
    raiseDescriptorLimit();
    setLogSink(std::make_shared<JournalLogSink>(std::move(terminal)));
    ProcessResources::setReader(std::make_shared<ProcStatmResourceReader>());
    MacRadio::install(std::make_shared<Nl80211WifiChannelProbe>());
}

std::shared_ptr<TrustStore>
DesktopServices::makeTrustStore(const std::vector<std::string>& arguments,
                                const std::optional<std::filesystem::path>& stateDirectory) {
    const bool reset = hasFlag(arguments, "--uitest-reset");
    std::string service(reset ? KeychainTrustStore::uiTestService : KeychainTrustStore::defaultService);
    std::shared_ptr<KeychainTrustStore> store;
    if (stateDirectory) {
        // A private state folder never reaches into the user's own keychain.
        auto files = std::make_shared<FileSecretStore>(privateFolder(*stateDirectory / "keychain"));
        store = std::make_shared<KeychainTrustStore>(std::move(service), files, files);
    } else {
        // The file store's folders, when an earlier run made them.
        const auto keychain = FileSecretStore::defaultFolder();
        for (const auto& folder : {keychain.parent_path(), keychain}) {
            std::error_code ignored;
            if (std::filesystem::is_directory(folder, ignored)) StateDirectory::ensurePrivate(folder);
        }
        store = makeSystemTrustStore(std::move(service));
    }
    if (reset) store->forgetEverything();
    return store;
}

VeltoServer::Ports DesktopServices::ports(Options options) {
    if (!options.mainExecutor) throw std::invalid_argument("the desktop services need a main executor");
    if (!options.networkExecutor) options.networkExecutor = options.mainExecutor;

    VeltoServer::Ports ports;
    ports.mainExecutor = options.mainExecutor;
    ports.networkExecutor = options.networkExecutor;
    ports.arguments = options.arguments;
    if (options.stateDirectory) privateFolder(*options.stateDirectory);
    ports.store = options.store ? options.store : makeTrustStore(options.arguments, options.stateDirectory);
    // Every call on the keyring may wait on a slow keyring, and opening it waits on the user (its dialog):
    // on threads of their own, never the GUI thread, two so that reads go on while a dialog is up. Owner: the
    // hub's ports. Their end cuts short calls that wait, on the keyring or on a dialog still open, so that
    // the hub's end waits on nobody, then joins the threads.
    ports.storeCalls = OffThreadCalls::stoppingHandle(std::make_shared<OffThreadCalls>(2),
                                                      [store = ports.store] { store->stopAsking(); });
    if (options.stateDirectory) {
        ports.defaults = std::make_shared<JsonFileUserDefaults>(
            std::string(UserDefaults::standardDomain), privateFolder(*options.stateDirectory / "defaults"));
    } else {
        // One the user's configuration cannot hold is the defaults' own business, as before.
        StateDirectory::ensurePrivate(JsonFileUserDefaults::defaultDirectory());
        ports.defaults = std::make_shared<JsonFileUserDefaults>();
    }
    if (const auto* defaults = dynamic_cast<const JsonFileUserDefaults*>(ports.defaults.get());
        defaults && defaults->setAside() && options.hubLog)
        options.hubLog(defaults->setAside()->line);
    // Beside the settings, out of their file: a hand edit gone wrong there does not unpair every phone.
    ports.deviceIdentityFile = (options.stateDirectory ? *options.stateDirectory / "defaults"
                                                       : JsonFileUserDefaults::defaultDirectory()) /
                               "device-id";
    // Each makes its folder owner-only when it starts. Both hear loopback and the live phone only.
    auto logDrain = std::make_shared<SharedLogDrain>(options.phoneLog);
    ports.experiment = std::make_shared<SharedPathExperiment>(options.pathExperiment, logDrain->livePhone());
    ports.logDrain = std::move(logDrain);

    // The injector posts the same shortcuts the sessions ask for.
    auto hotKeys = DesktopHotKeyProvider::forCurrentDesktop();
    ports.hotKeys = hotKeys;
    ports.overlay = std::make_shared<DesktopOverlayProbe>();
    std::shared_ptr<InputInjector> injector = options.injector;
    if (!injector) {
        // A Wayland session's consent is kept with the hub's own state, owner-only.
        const auto state = options.stateDirectory ? *options.stateDirectory : StateDirectory::path();
        StateDirectory::ensurePrivate(state);
        if (options.displayName.empty()) {
            auto environment = LinuxInputBackend::Environment::current(state / "remote-desktop-token");
            environment.portal.parentWindow = options.dialogParent;
            environment.note = options.hubLog;
            injector = LinuxInputBackend::make(hotKeys, std::move(environment));
        } else {
            injector = std::make_shared<X11InputInjector>(hotKeys, options.displayName);
        }
    }
    ports.poster = std::make_shared<CGEventPoster>(injector);

    auto clock = std::make_shared<MonotonicClock>();
    ports.sleepClock = clock;

    // The phone surfaces and the deck's desktop share one workspace, one menu reader and one sound server.
    auto processes = DesktopSurfaces::runningApplications();
    auto windows = std::make_shared<EwmhDesktopWindows>(options.displayName);
    auto menus =
        std::make_shared<MenuItemClicker>(processes, std::make_shared<AtspiAccessibleMenus>(), windows);
    DesktopSurfaces::Options surfaceOptions;
    surfaceOptions.mainExecutor = options.mainExecutor;
    surfaceOptions.clock = clock;
    surfaceOptions.displayName = options.displayName;
    surfaceOptions.menus = menus;
    surfaceOptions.processes = processes;
    auto surfaces = DesktopSurfaces::ports(std::move(surfaceOptions));
    ports.surfaces = surfaces;
    ports.usage = DesktopSurfaces::usage(ports.defaults);
    // A deck that follows the dock starts as a custom deck of the dock's apps.
    ports.dockApps = [dock = surfaces.dock, bundles = surfaces.bundles] {
        return dock && bundles ? DockDeckPublisher::dockEntries(*dock, *bundles) : std::vector<DeckEntry>{};
    };
    auto studio = std::make_shared<StudioClientRemote>(
        OBSClient::create({options.mainExecutor, options.networkExecutor, ports.defaults,
                           std::make_shared<SecretServiceStudioPassword>(), clock}));
    ports.studio = studio;
    DesktopDeck::Options deck;
    deck.displayName = options.displayName;
    deck.injector = injector;
    deck.hotKeys = hotKeys;
    deck.overlay = ports.overlay;
    deck.workspace = surfaces.workspace;
    deck.processes = processes;
    deck.windows = windows;
    deck.menus = menus;
    // One microphone mute for the deck's mute key and the gain slider: they share its remembered level.
    const auto microphone = std::make_shared<AudioInputMute>(surfaces.audio);
    deck.microphone = microphone;
    // One connection to the media players for the music slider and the players' deck keys.
    const auto players = std::make_shared<MprisMusicPlayers>();
    deck.players = players;
    ports.sliders = std::make_shared<SliderTargets>(SliderBridge::make(
        options.mainExecutor, {surfaces.audio, microphone, std::make_shared<LogindBacklight>(), players}));
    deck.audio = surfaces.audio;
    deck.studio = studio;
    deck.imageToClipboard = options.imageToClipboard;
    ports.desktop = DesktopDeck::ports(std::move(deck));
    ports.timestamps = std::make_shared<SystemTimestampSource>();
    ports.hostName = std::make_shared<SystemHostName>();
    ports.interfaces = std::make_shared<SystemNetworkInterfaces>();
    // Bluetooth LE through BlueZ on the system bus; its links are sealed within the hub's time limit.
    ports.bluetooth = std::make_shared<BluezServerFactory>(options.networkExecutor, clock);
    ports.bluetoothAcceptor = std::make_shared<BLEAcceptor>(clock);

    ports.makeListener = [executor = options.networkExecutor, port = options.controlPort,
                          bindHost = options.bindHost, advertise = options.advertise,
                          clock](const BindScope& scope,
                                 bool allowPeerToPeer) -> std::shared_ptr<VeltoAdvertisingListener> {
        std::unique_ptr<ServiceAdvertiser> advertiser;
        if (advertise) advertiser = std::make_unique<AvahiServiceAdvertiser>(executor);
        // The listener keeps a reference to the clock; the factory's copy keeps it alive.
        return SocketListener::make(executor, port, scope, allowPeerToPeer, *clock, std::move(advertiser),
                                    bindHost);
    };
    return ports;
}

void DesktopServices::writePrivateFile(const std::filesystem::path& path, const std::string& text) {
    // Scripts wait for this file to appear; a lost folder update after a crash only makes them wait again.
    if (const int error = velto::writePrivateFile(path, text, FolderSync::no); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
}

} // namespace velto
