#pragma once

// The hub of the desktop side: owns the listener, the link that is proving itself, the live session, the
// pairing state, the phone-facing settings and every timer of the hub, and is what the user interface
// observes. Confined to its main executor: every member is called there and every task it starts comes back
// there. Made through create() so that its tasks can hold it weakly from the start.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/diagnostics/LatencyRecorder.h"
#include "VeltoCore/diagnostics/LinkDoctor.h"
#include "VeltoCore/diagnostics/VerdictPresenter.h"
#include "VeltoCore/link/ListenerMachine.h"
#include "VeltoCore/link/OutboundSequencer.h"
#include "VeltoCore/link/Transport.h"
#include "VeltoCore/pairing/PairingSecret.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoCore/wire/LinkPreference.h"
#include "VeltoCore/wire/LinkRoute.h"
#include "VeltoCore/wire/Messages.h"
#include "VeltoCore/wire/TrackpadTheme.h"
#include "VeltoMacKit/CableSide.h"
#include "VeltoMacKit/DeviceIdentity.h"
#include "VeltoMacKit/HostNameSource.h"
#include "VeltoMacKit/HubSeams.h"
#include "VeltoMacKit/NetworkInterfaces.h"
#include "VeltoMacKit/UserDefaults.h"
#include "VeltoMacKit/actions/OffThreadCalls.h"
#include "VeltoMacKit/hub/BluetoothPresence.h"
#include "VeltoMacKit/hub/CableWatch.h"
#include "VeltoMacKit/hub/HubPorts.h"
#include "VeltoMacKit/hub/HubStatus.h"
#include "VeltoMacKit/hub/HubTasks.h"
#include "VeltoMacKit/hub/LiveSession.h"
#include "VeltoMacKit/hub/NetworkPresence.h"
#include "VeltoMacKit/hub/PairedKeys.h"
#include "VeltoMacKit/hub/PairingWindow.h"
#include "VeltoMacKit/hub/PeerAdmission.h"
#include "VeltoMacKit/hub/PhoneRequests.h"
#include "VeltoMacKit/hub/PhoneSettings.h"
#include "VeltoMacKit/hub/PhoneSurfaces.h"
#include "VeltoMacKit/hub/ServerPump.h"
#include "input/LinkSession.h"
#include "input/MissionControlOverlay.h"
#include "input/PointerPosting.h"
#include "input/SystemShortcut.h"
#include "net/LinkPath.h"
#include "net/TLSParameters.h"
#include "net/VeltoAdvertisingListener.h"
#include "security/EnrolmentServer.h"
#include "security/ErrorAdvice.h"
#include "security/TrustStore.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace velto {

class VeltoServer : public std::enable_shared_from_this<VeltoServer> {
    struct Token {};

public:
    using Failure = HubFailure;
    using Status = HubStatus;
    using Property = HubProperty;
    using Observer = std::function<void(Property)>;
    using ObserverID = uint64_t;

    using ListenerFactory = NetworkPresence::ListenerFactory;

    using SliderChoice = velto::SliderChoice;
    using DeckLayoutValue = DeckLayout;
    using RailLayoutValue = RailLayout;
    using DeckGesturesValue = DeckGestureBindings;

    using Ports = HubPorts;

    static constexpr std::string_view deviceIDKey = DeviceIdentity::settingsKey;
    static constexpr int64_t defaultPairingWindowSeconds = PairingWindow::defaultSeconds;
    static constexpr int pairingAttempts = PairingWindow::attempts;
    static constexpr size_t logCapacity = 500;
    static constexpr Duration advertisementGrace = NetworkPresence::advertisementGrace;
    static constexpr Duration permissionPollInterval = NetworkPresence::permissionPollInterval;
    static constexpr Duration cableWatchInterval = CableWatch::interval;
    static constexpr Duration forgetRestartDelay = PairingWindow::forgetRestartDelay;
    static constexpr Duration handshakePacketLimit = PeerAdmission::handshakePacketLimit;
    static constexpr Duration bluetoothSealingLimit = BluetoothPresence::sealingLimit;
    static constexpr Duration statusLoopInterval = LiveSession::statusLoopInterval;
    static constexpr Duration sliderPollInterval = std::chrono::seconds(1);
    static constexpr Duration applicationWindowsDelay = PhoneRequests::applicationWindowsDelay;
    static constexpr int64_t summaryEveryTicks = LiveSession::summaryEveryTicks;
    static constexpr uint8_t newestWireVersion = PeerAdmission::newestWireVersion;
    static constexpr uint8_t oldestWireVersion = PeerAdmission::oldestWireVersion;

    // Throws std::invalid_argument when a required port is missing. Starts nothing, opens nothing on the
    // network and writes no log line.
    static std::shared_ptr<VeltoServer> create(Ports ports);
    VeltoServer(Token, Ports ports);
    ~VeltoServer();
    VeltoServer(const VeltoServer&) = delete;
    VeltoServer& operator=(const VeltoServer&) = delete;

    // ---- Observation
    ObserverID addObserver(Observer observer);
    void removeObserver(ObserverID id);

    // ---- Views
    Status status() const;
    LinkRoute linkRoute() const { return live_->linkRoute(); }
    std::optional<LinkAttempt> honouredAttempt() const { return live_->honouredAttempt(); }
    std::vector<std::string> unavailableWireFeatures() const { return live_->unavailableWireFeatures(); }
    // The live session's aim point for the pointer halo; none without a session.
    std::optional<PointerPosting::AimSnapshot> aimHalo() const { return live_->aimHalo(); }
    // The live session's signal; without one, no rows, touch up, no point and gatheringEvidence.
    SignalPanelReading signalPanel() const { return live_->signalPanel(); }

    // ---- Event entry
    // Runs the event through the listener machine and its effects; false when the machine ignores it.
    bool send(ListenerEvent event, std::string_view reason);
    void start();
    // The hub's end (a quit): a pairing still waiting for the keyring is not started.
    void stop();
    void restart();
    // Shows a failure in the status, or clears it, as a failed listener start or admission does.
    void setFailure(std::optional<Failure> failure);

    // ---- Identity and log
    // The identifier stored in the settings, or a new random one that is stored there (see DeviceIdentity for
    // the file the hub keeps it in).
    static IdempotencyKey loadDeviceID(UserDefaults& defaults);
    void log(std::string_view text);

    // ---- Listener and health: see NetworkPresence
    void healthLines() { presence_->healthLines(); }
    void watchAdvertisement(const std::shared_ptr<VeltoAdvertisingListener>& of) {
        presence_->watchAdvertisement(of);
    }
    void stopWatchingAdvertisement() { presence_->stopWatchingAdvertisement(); }

    // ---- Pairing window and forgetting: see PairingWindow
    void beginPairing() { pairing_->begin(); }
    void cancelPairing() { pairing_->cancel(); }
    void forget(PairedPeer peer) { pairing_->forget(std::move(peer)); }
    static int64_t pairingWindowSeconds(std::span<const std::string> arguments) {
        return PairingWindow::windowSeconds(arguments);
    }
    static Duration pairingWindowLength(std::span<const std::string> arguments) {
        return PairingWindow::windowLength(arguments);
    }

    // ---- Cable: see CableWatch
    static CableSide probeCableSide(NetworkInterfaces& interfaces) { return CableSide::probe(interfaces); }
    CableSide probeCableSide() const { return cable_->probe(); }
    void startCableWatch() { cable_->startWatch(); }
    bool cableOnlyUnavailable() const { return cable_->cableOnlyUnavailable(); }
    bool shouldPresentCableFallback() const { return cable_->shouldPresentFallback(); }
    void scheduleCableFallbackOffer() { cable_->scheduleFallbackOffer(); }
    void dismissCableFallback() { cable_->dismissFallback(); }
    void setOnCableFallbackNeeded(std::function<void()> callback) {
        cable_->setOnFallbackNeeded(std::move(callback));
    }

    // ---- Settings the hub itself acts on
    void refreshAdvertisement() { presence_->refreshAdvertisement(); }
    void updateBluetoothServer() { bluetooth_->update(); }
    void stopBluetoothServer() { bluetooth_->stop(); }
    void setLinkPreference(LinkPreference preference);
    void applyDropoutCover() { live_->applyDropoutCover(); }
    void applyDisplayPace() { live_->applyDisplayPace(); }

    // ---- The other phone-facing settings: each saves, applies and pushes a real change (see PhoneSettings)
    void setGestureTuning(GestureTuningMessage tuning) { settings_->setGestureTuning(std::move(tuning)); }
    void setDeckAppearance(DeckAppearanceMessage appearance) {
        settings_->setDeckAppearance(std::move(appearance));
    }
    void setTrackpadLook(TrackpadTheme look) { settings_->setTrackpadLook(look); }
    void setDeckLayout(DeckLayout layout) { settings_->setDeckLayout(std::move(layout)); }
    void setRailLayout(RailLayoutValue layout) { settings_->setRailLayout(std::move(layout)); }
    void setDeckGestures(DeckGestureBindings gestures) { settings_->setDeckGestures(std::move(gestures)); }
    void setSliderChoice(SliderChoice choice) { settings_->setSliderChoice(choice); }
    void setDisplayPaceHalved(bool halved) { settings_->setDisplayPaceHalved(halved); }
    void setStripTileEnabled(bool enabled) { settings_->setStripTileEnabled(enabled); }
    void setDropoutCoverEnabled(bool enabled) { settings_->setDropoutCoverEnabled(enabled); }
    void setDropoutCoverHorizonSeconds(double seconds) { settings_->setDropoutCoverHorizonSeconds(seconds); }
    // Pauses the local-network advertisement while the session runs over Wi-Fi, Ethernet or cellular.
    void updateAdvertising(const LinkPath& path) { presence_->updateAdvertising(path); }

    // ---- Sends on the live link; without one they do nothing
    // One message of the phone's surfaces (context strip, deck, trackpad dock) on the live link, with the
    // line it logs.
    asio::awaitable<void> send(Payload surfaceMessage);

    // ---- Phone requests, handed over by the live session from the pump's thread: see PhoneRequests
    void handleDeckRequest(uint8_t page, int64_t session) { requests_->deckRequest(page, session); }
    void handleDockPress(uint8_t slot, uint32_t generation, DockPressMessage::Kind kind, int64_t session) {
        requests_->dockPress(slot, generation, kind, session);
    }
    void handleRailPress(const RailPressMessage& press, int64_t session) {
        requests_->railPress(press, session);
    }
    void handleSliderSet(const SliderSetMessage& move, int64_t session) {
        requests_->sliderSet(move, session);
    }
    // Answers true as soon as its task has started.
    bool handleStripPress(uint16_t control, int64_t session) {
        return requests_->stripPress(control, session);
    }

    // ---- Bluetooth LE
    // The phone's key, or the pairing key while a pairing secret is pending, or none.
    asio::awaitable<std::optional<SymmetricKey>> bluetoothKey(IdempotencyKey phone);

    // ---- The live session: see LiveSession; its pump: see ServerPump
    using PumpLog = ServerPump::PumpLog;
    void notePathReport(const PathReportMessage& report, int64_t generation) {
        live_->notePathReport(report, generation);
    }

    // ---- The parts
    PhoneSettings& settings() { return *settings_; }
    PhoneSurfaces& surfaces() { return *surfaces_; }
    PairingWindow& pairing() { return *pairing_; }
    const PairingWindow& pairing() const { return *pairing_; }
    PairedKeys& keys() { return *keys_; }
    const PairedKeys& keys() const { return *keys_; }
    PeerAdmission& admission() { return *admission_; }
    NetworkPresence& presence() { return *presence_; }
    LiveSession& liveSession() { return *live_; }

    // ---- Read access to the state
    const ListenerMachine& lifecycle() const { return lifecycle_; }
    const std::optional<std::string>& pairingCode() const { return pairing_->code(); }
    const std::optional<std::string>& connectedPeerName() const { return live_->peerName(); }
    const std::optional<Failure>& failure() const { return failure_; }
    const std::vector<PairedPeer>& pairedDevices() const { return pairedDevices_; }
    const std::deque<std::string>& log() const { return log_; }
    bool permissionGranted() const { return presence_->permissionGranted(); }
    // Why the injector cannot post, as a sentence for the user; empty while it can or no cause is known.
    std::string inputAccessProblem() const;
    // The permission card's title in the desktop's words, where its backend has them; empty otherwise.
    std::string inputAccessTitle() const;
    // Whether asking the user again can give the permission (a refused or ended portal consent); the asking.
    bool canRequestInputAccess() const;
    void requestInputAccess();
    bool localNetworkBlocked() const { return presence_->localNetworkBlocked(); }
    const std::vector<std::string>& health() const { return presence_->health(); }
    bool isHoldingInput() const { return live_->isHoldingInput(); }
    const std::optional<LinkPath>& linkPath() const { return live_->linkPath(); }
    const std::optional<PathReportMessage>& peerPathReport() const { return live_->peerPathReport(); }
    std::optional<uint8_t> negotiatedWireVersion() const { return live_->wireVersion(); }
    const std::unordered_set<MessageType>& unavailableMessageTypes() const {
        return live_->unavailableMessageTypes();
    }
    bool macSawDirectLink() const { return live_->macSawDirectLink(); }
    std::optional<bool> cableAvailable() const { return cable_->available(); }
    bool cableFallbackDismissed() const { return cable_->fallbackDismissed(); }
    const GestureTuningMessage& gestureTuning() const;
    const DeckAppearanceMessage& deckAppearance() const;
    TrackpadTheme trackpadLook() const;
    const DeckLayoutValue& deckLayout() const;
    const RailLayoutValue& railLayout() const;
    const DeckGesturesValue& deckGestures() const;
    bool hasActivePump() const { return live_->hasPump(); }
    uint64_t railUsageRevision() const;
    // What the trackpad dock shows now (see PhoneSurfaces); changes with railLayout and railUsageRevision.
    std::vector<DeckAppResolver::Resolved> railPreviewApps() const { return surfaces_->railPreviewApps(); }
    const std::optional<SliderStateMessage>& lastSliderState() const;
    bool hasPermissionPoll() const { return presence_->hasPermissionPoll(); }
    const SliderChoice& sliderChoice() const;
    const std::optional<LatencySnapshot>& latency() const { return live_->latency(); }
    const std::optional<LinkDoctor::Verdict>& linkVerdict() const { return live_->verdict(); }
    const VerdictPresenter& verdictHold() const { return live_->verdictHold(); }
    std::optional<int64_t> latencyUncertaintyNanoseconds() const {
        return live_->latencyUncertaintyNanoseconds();
    }
    LinkPreference linkPreference() const;
    bool displayPaceHalved() const;
    bool stripTileEnabled() const;
    bool dropoutCoverEnabled() const;
    double dropoutCoverHorizonSeconds() const;
    const IdempotencyKey& deviceID() const { return deviceID_; }
    const std::string& displayName() const { return displayName_; }
    const std::shared_ptr<VeltoAdvertisingListener>& listener() const { return presence_->listener(); }
    bool hasAcceptTask() const { return presence_->hasAcceptTask(); }
    bool advertisementExpected() const { return presence_->advertisementExpected(); }
    bool hasAdvertisementGraceTimer() const { return presence_->hasAdvertisementGraceTimer(); }
    bool hasWiredHostWatch() const { return cable_->hasWatch(); }
    const std::shared_ptr<BluetoothServerSeam>& bleServer() const { return bluetooth_->server(); }
    bool hasBleAcceptTask() const { return bluetooth_->hasAcceptTask(); }
    const std::optional<std::string>& bluetoothUnavailable() const { return bluetooth_->unavailable(); }
    const EnrolmentServer& enrolment() const { return pairing_->enrolment(); }
    const std::optional<PairingSecret>& pairingSecret() const { return pairing_->secret(); }
    const std::optional<PairingSecret>& pendingPairingSecret() const { return pairing_->pendingSecret(); }
    bool needsRestartAfterSession() const { return pairing_->keysStale(); }
    const std::optional<IdempotencyKey>& activePeerID() const { return live_->peer(); }
    const std::shared_ptr<Transport>& admittingLink() const { return admission_->link(); }
    const std::shared_ptr<Transport>& activeLink() const { return live_->link(); }
    const std::shared_ptr<LinkSession>& activeSession() const { return live_->session(); }
    int64_t sessionGeneration() const { return live_->generation(); }
    bool advertisingPaused() const { return presence_->advertisingPaused(); }
    bool hasExpiryTimer() const { return pairing_->hasExpiryTimer(); }
    const asio::any_io_executor& mainExecutor() const { return ports_.mainExecutor; }

    // The status a set of fields gives: a failure first, then the listener state.
    static Status statusFor(const std::optional<Failure>& failure, ListenerState state,
                            const std::optional<std::string>& pairingCode,
                            const std::optional<std::string>& connectedPeerName) {
        return HubStatus::of(failure, state, pairingCode, connectedPeerName);
    }

private:
    void initialise();
    // A read of the paired phones came in: the listener takes up the keys it now has (after the live session
    // or the open pairing window).
    void keysRead();
    // The paired devices are the phones known now.
    void followKnownPeers();
    // A failure to save a pairing is said no more.
    void clearFailedSave();
    // The identity's lines, once: the first start is where the hub log begins.
    void logIdentity();
    void perform(ListenerEffect effect);
    void notify(Property property);
    template <typename T> void assign(T& field, T value, Property property);
    template <typename Body> TaskHandle spawn(std::string name, Body body) {
        return tasks_.spawn(std::move(name), std::move(body));
    }

    Ports ports_;
    Logger oslog_{kMacSubsystem, "server"};
    HubTasks tasks_;
    // Numbers every packet the hub sends.
    std::shared_ptr<OutboundSequencer> outbound_ = std::make_shared<OutboundSequencer>();
    // What each part is given of the hub; made before the parts and gone after them.
    struct Contexts;
    std::unique_ptr<Contexts> contexts_;
    std::unique_ptr<PhoneSettings> settings_;
    std::unique_ptr<PhoneSurfaces> surfaces_;
    std::unique_ptr<PhoneRequests> requests_;
    std::unique_ptr<CableWatch> cable_;
    std::map<ObserverID, Observer> observers_;
    ObserverID nextObserverID_ = 1;

    // The hub's state, in the order the interface presents it.
    ListenerMachine lifecycle_;
    std::optional<Failure> failure_;
    std::vector<PairedPeer> pairedDevices_;
    std::deque<std::string> log_;
    // Its lines are logged at the first start.
    DeviceIdentity identity_;
    IdempotencyKey deviceID_;
    std::string displayName_;
    std::shared_ptr<PointerPosting> poster_;
    std::shared_ptr<TimestampSource> timestamps_;
    std::unique_ptr<PairedKeys> keys_;
    // The last read of the paired phones could not be done.
    bool keysUnreadable_ = false;
    std::unique_ptr<PairingWindow> pairing_;
    std::unique_ptr<BluetoothPresence> bluetooth_;
    std::unique_ptr<NetworkPresence> presence_;
    std::unique_ptr<PeerAdmission> admission_;
    std::unique_ptr<LiveSession> live_;
};

// "HH:mm:ss.SSS" of the local wall clock, as the hub log stamps its lines.
std::string localTimeOfDay();

} // namespace velto
