#include "VeltoMac/DesktopServices.h"

#include "VeltoBLE/BLEAcceptor.h"
#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/base/UserFile.h"
#include "VeltoCore/base/VeltoLog.h"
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
#include "net/NetError.h"
#include "net/SocketListener.h"
#include "platform/linux/AvahiServiceAdvertiser.h"
#include "platform/linux/DescriptorLimit.h"
#include "platform/linux/DesktopHotKeyProvider.h"
#include "platform/linux/DesktopOverlayProbe.h"
#include "platform/linux/JournalLogSink.h"
#include "platform/linux/JsonFileUserDefaults.h"
#include "platform/linux/Nl80211WifiChannelProbe.h"
#include "platform/linux/ProcStatmResourceReader.h"
#include "platform/linux/SystemHostName.h"
#include "platform/linux/SystemNetworkInterfaces.h"
#include "platform/linux/atspi/AtspiAccessibleMenus.h"
#include "platform/linux/bluez/BluezServerFactory.h"
#include "platform/linux/dbus/LogindBacklight.h"
#include "platform/linux/dbus/MprisMusicPlayers.h"
#include "platform/linux/dbus/SystemBusWatch.h"
#include "platform/linux/input/LinuxInputBackend.h"
#include "platform/linux/input/X11InputInjector.h"
#include "platform/linux/keyring/FileSecretStore.h"
#include "platform/linux/keyring/SecretServicePrompt.h"
#include "platform/linux/keyring/SecretServiceStore.h"
#include "platform/linux/keyring/SecretServiceStudioPassword.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "platform/linux/process/ProcRunningApplications.h"
#include "platform/linux/windows/EwmhDesktopWindows.h"
#include "security/KeychainTrustStore.h"
#include "security/TrustStoreError.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

namespace velto {
namespace {

bool hasFlag(const std::vector<std::string>& arguments, std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

// A folder below the held state folder, made owner-only when missing.
HeldPath privateFolder(const HeldPath& folder) {
    if (const auto opened = openPrivateFolder(folder); !opened)
        throw std::runtime_error("the folder " + folder.shown().string() + " " + opened.problem);
    return folder;
}

// Where the desktop's consent to post input is kept: the state folder's token file, when the folder is this
// user's own and nothing but this user's own file stands at the token's name. Otherwise none, said in the hub
// log: the consent is then asked for at each start.
std::optional<std::filesystem::path> restoreTokenFile(const std::filesystem::path& state,
                                                      const std::function<void(const std::string&)>& hubLog) {
    constexpr const char* kName = "remote-desktop-token";
    const auto say = [&](const std::string& why) {
        if (hubLog) hubLog("remote desktop: " + why + " - the desktop's consent is not kept");
    };
    const PrivateFolder folder = StateDirectory::ensurePrivate(state);
    if (!folder) {
        say("the folder " + state.string() + " " + folder.problem);
        return std::nullopt;
    }
    // Opened to narrow it to owner-only, as the settings are; a link or another user's file is not read.
    if (const OwnFile token = openOwnFile(folder.fd.get(), kName, O_RDONLY);
        !token && token.error != ENOENT) {
        say("cannot read " + (state / kName).string() + ": " + ownFileError(token.error));
        return std::nullopt;
    }
    return state / kName;
}

// What the hub log says at start of the folders Velto keeps things in: each folder above them that someone
// else can change (once, however many of them it holds), which is only told, and each folder narrowed on
// the way here, whichever open did it.
void sayFolders(const std::vector<std::filesystem::path>& folders,
                const std::function<void(const std::string&)>& hubLog) {
    // Looked at by name up to the root, through the reader: a home on a network mount that stalls holds
    // the start no longer than its bound, and what it could not tell is said.
    const auto found = lookAtUserFilesWithin("folders above Velto's", [folders] {
        std::vector<std::vector<FolderAbove>> above;
        for (const auto& folder : folders)
            above.push_back(foldersAboveOthersControl(folder));
        return above;
    });
    if (!found) {
        for (const auto& folder : folders)
            hubLog(fmt::format("folders: the folders above {} did not answer in time - whether someone else "
                               "can change them is not known",
                               folder.string()));
    }
    std::set<std::filesystem::path> said;
    for (std::size_t i = 0; found && i < folders.size(); ++i)
        for (const auto& above : (*found)[i])
            if (said.insert(above.path).second)
                hubLog(
                    fmt::format("folders: {}, above {}, {} - whoever can write there can put other folders "
                                "in place of Velto's between starts; it is left as it is",
                                above.path.string(), folders[i].string(), above.problem));
    for (const auto& line : takeNarrowedFolders())
        hubLog("folders: " + line);
}

// The file store's folders, when an earlier run made them, made owner-only; the lines that say why the keys
// may not be found there. The store itself refuses a folder of another user's at each call.
std::vector<std::string> checkKeychainFolders(const std::filesystem::path& keychain) {
    // Through the reader, as the folders above: what does not answer in time is looked at again by the
    // store, as the keys are read there.
    const auto problems = lookAtUserFilesWithin("the keychain's folders", [keychain] {
        std::vector<std::string> lines;
        for (const auto& folder : {keychain.parent_path(), keychain}) {
            std::error_code ignored;
            if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ignored))) continue;
            if (const auto opened = StateDirectory::ensurePrivate(folder); !opened)
                lines.push_back("keys: the folder " + folder.string() + " " + opened.problem +
                                " - the paired phones' keys are not kept there");
        }
        return lines;
    });
    if (problems) return *problems;
    return {"keys: the folder " + keychain.parent_path().string() +
            " did not answer in time - it is looked at again as the paired phones' keys are read there"};
}

// The one conversation with the Secret Service that every caller of the keyring goes through (the paired
// phones' keys, the studio password): the same object while anyone holds it, so that a lock one of them meets
// is the one the user's Unlock opens for all.
std::shared_ptr<SecretServiceStore> sharedKeyring() {
    static std::mutex mutex;
    static std::weak_ptr<SecretServiceStore> held;
    std::lock_guard lock(mutex);
    auto keyring = held.lock();
    if (!keyring) {
        keyring = std::make_shared<SecretServiceStore>();
        held = keyring;
    }
    return keyring;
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
        auto files = std::make_shared<FileSecretStore>(
            privateFolder(DesktopServices::holdStateFolder(*stateDirectory) / "keychain"));
        store = std::make_shared<KeychainTrustStore>(std::move(service), files, files);
    } else {
        store = makeSystemTrustStore(std::move(service), sharedKeyring());
    }
    if (reset) {
        // A reset that could not be done leaves the phones as they were: the run goes on, and says so.
        try {
            store->forgetEverything();
        } catch (const TrustStoreError& e) {
            Logger(kMacSubsystem,
                   "keys")(fmt::format("keys: the reset left paired phones in place - {}", e.explained()));
        }
    }
    return store;
}

VeltoServer::Ports DesktopServices::ports(Options options) {
    if (!options.mainExecutor) throw std::invalid_argument("the desktop services need a main executor");
    if (!options.networkExecutor) options.networkExecutor = options.mainExecutor;

    VeltoServer::Ports ports;
    ports.mainExecutor = options.mainExecutor;
    ports.networkExecutor = options.networkExecutor;
    ports.arguments = options.arguments;
    std::optional<HeldPath> state;
    if (options.stateDirectory) state = DesktopServices::holdStateFolder(*options.stateDirectory);
    ports.store = options.store ? options.store : makeTrustStore(options.arguments, options.stateDirectory);
    // The keyring's own dialogs (an unlock, KeePassXC's leave to read an item) belong to the panel while it
    // is on screen, named as the Secret Service takes a window: an X11 window's number in decimal.
    const auto keyringDialogParent = [parent = options.dialogParent] {
        return secretservice::promptWindowOf(parent ? parent() : std::string());
    };
    ports.store->setDialogParent(keyringDialogParent);
    // Every call on the keyring may wait on a slow keyring, and opening it waits on the user (its dialog):
    // on threads of their own, never the GUI thread, two so that reads go on while a dialog is up. Owner: the
    // hub's ports. Their end cuts short calls that wait, on the keyring or on a dialog still open, so that
    // the hub's end waits on nobody, then joins the threads.
    ports.storeCalls = OffThreadCalls::stoppingHandle(std::make_shared<OffThreadCalls>(2),
                                                      [store = ports.store] { store->stopAsking(); });
    bool settingsFolderUsable = true;
    if (options.stateDirectory) {
        ports.defaults = std::make_shared<JsonFileUserDefaults>(std::string(UserDefaults::standardDomain),
                                                                privateFolder(*state / "defaults"));
    } else {
        // One the user's configuration cannot hold is the defaults' own business, as before; one that is not
        // this user's own they neither read nor write, and say so.
        settingsFolderUsable = bool(StateDirectory::ensurePrivate(JsonFileUserDefaults::defaultDirectory()));
        ports.defaults = std::make_shared<JsonFileUserDefaults>();
        for (const auto& line : checkKeychainFolders(FileSecretStore::defaultFolder()))
            if (options.hubLog) options.hubLog(line);
    }
    if (const auto* defaults = dynamic_cast<const JsonFileUserDefaults*>(ports.defaults.get());
        defaults && defaults->setAside() && options.hubLog)
        options.hubLog(defaults->setAside()->line);
    // Beside the settings, out of their file: a hand edit gone wrong there does not unpair every phone. Not
    // in a folder the settings may not use either.
    if (settingsFolderUsable)
        ports.deviceIdentityFile =
            (state ? *state / "defaults" : HeldPath(JsonFileUserDefaults::defaultDirectory())) / "device-id";
    // Each makes its folder owner-only when it starts. Both hear loopback and the live phone only.
    // A state folder given keeps the phone's log as well, as it keeps everything else of this run.
    auto phoneLog = options.phoneLog;
    if (!phoneLog && state) {
        auto drainOptions = LogDrain::defaultOptions();
        drainOptions.directory = *options.stateDirectory;
        phoneLog = std::make_shared<LogDrain>(std::move(drainOptions));
    }
    auto logDrain = std::make_shared<SharedLogDrain>(std::move(phoneLog));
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
        if (options.displayName.empty()) {
            auto environment =
                LinuxInputBackend::Environment::current(restoreTokenFile(state, options.hubLog));
            environment.portal.parentWindow = options.dialogParent;
            environment.askAtOnce = !options.askForInputLater;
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
    // The studio's password is read and written on a thread of its own, never the GUI thread: the keyring may
    // keep a call waiting. Owner: the studio client. Its end cuts short a call that waits, then joins the
    // thread.
    // Through the phones' own conversation with the keyring, whose dialogs belong where theirs do.
    auto studioPasswords = std::make_shared<SecretServiceStudioPassword>(sharedKeyring());
    if (options.keyringAtQuit)
        options.keyringAtQuit([store = std::weak_ptr<TrustStore>(ports.store),
                               passwords = std::weak_ptr<SecretServiceStudioPassword>(studioPasswords)] {
            if (const auto phones = store.lock()) phones->stopAsking();
            if (const auto studio = passwords.lock()) studio->stopAsking();
        });
    auto passwordCalls = OffThreadCalls::stoppingHandle(std::make_shared<OffThreadCalls>(1),
                                                        [studioPasswords] { studioPasswords->stopAsking(); });
    auto studio = std::make_shared<StudioClientRemote>(
        OBSClient::create({options.mainExecutor, options.networkExecutor, ports.defaults, studioPasswords,
                           clock, passwordCalls}));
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
    // Avahi, BlueZ and logind are reached through the system bus: its going and its return are said once in
    // the hub log, and Avahi's clients are made again as soon as it is back.
    SystemBusWatch::setProcessWatch(
        std::make_shared<SystemBusWatch>(SystemBusWatch::Options{.say = options.hubLog}));
    // Bluetooth LE through BlueZ on the system bus; its links are sealed within the hub's time limit.
    ports.bluetooth = std::make_shared<BluezServerFactory>(options.networkExecutor, clock);
    ports.bluetoothAcceptor = std::make_shared<BLEAcceptor>(clock);

    // The port the first listener bound is kept for the run: the listener started again after a pairing, a
    // lock or an unlock binds it again, and takes another only when something else has taken it meanwhile.
    // The hub builds its listeners on the main executor, one at a time.
    ports.makeListener = [executor = options.networkExecutor, asked = options.controlPort,
                          kept = std::make_shared<uint16_t>(options.controlPort), bindHost = options.bindHost,
                          advertise = options.advertise,
                          clock](const BindScope& scope,
                                 bool allowPeerToPeer) -> std::shared_ptr<VeltoAdvertisingListener> {
        const auto make = [&](uint16_t port) {
            std::unique_ptr<ServiceAdvertiser> advertiser;
            if (advertise) advertiser = std::make_unique<AvahiServiceAdvertiser>(executor);
            // The listener keeps a reference to the clock; the factory's copy keeps it alive.
            return SocketListener::make(executor, port, scope, allowPeerToPeer, *clock, std::move(advertiser),
                                        bindHost);
        };
        std::shared_ptr<SocketListener> listener;
        try {
            listener = make(*kept);
        } catch (const NetError&) {
            if (*kept == asked) throw;
            listener = make(asked);
        }
        *kept = listener->boundControlPort();
        return listener;
    };
    if (options.hubLog) {
        // The phone log and the path experiment keep to the user's own state folder either way.
        std::vector<std::filesystem::path> folders{StateDirectory::path()};
        if (options.stateDirectory)
            folders.push_back(*options.stateDirectory);
        else
            folders.insert(folders.end(),
                           {JsonFileUserDefaults::defaultDirectory(), FileSecretStore::defaultFolder()});
        sayFolders(folders, options.hubLog);
    }
    return ports;
}

HeldPath DesktopServices::holdStateFolder(const std::filesystem::path& folder) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::weak_ptr<const FileDescriptor>> held;
    std::lock_guard lock(mutex);
    if (const auto found = held.find(folder); found != held.end())
        if (auto fd = found->second.lock()) return HeldPath(std::move(fd), folder);
    PrivateFolder opened = StateDirectory::ensurePrivate(folder);
    if (!opened) throw std::runtime_error("the folder " + folder.string() + " " + opened.problem);
    auto fd = std::make_shared<const FileDescriptor>(std::move(opened.fd));
    held[folder] = fd;
    return HeldPath(std::move(fd), folder);
}

void DesktopServices::writePrivateFile(const std::filesystem::path& path, const std::string& text) {
    // Scripts wait for this file to appear; a lost folder update after a crash only makes them wait again.
    if (const int error = velto::writePrivateFile(path, text, FolderSync::no); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
}

} // namespace velto
