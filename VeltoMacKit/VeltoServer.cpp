#include "VeltoMacKit/VeltoServer.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/link/NegotiatedTransport.h"
#include "VeltoCore/wire/MessageJson.h"
#include "VeltoMacKit/deck/DeckGestureBindings.h"
#include "input/InputPermission.h"
#include "security/KeychainTrustStore.h"
#include "security/PairingKeys.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <stdexcept>

namespace velto {

namespace {

constexpr uint16_t kLogDrainPort = 45998;

// "HH:mm:ss.SSS" of the local wall clock.
std::string localTimeOfDay() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec,
                       millis < 0 ? millis + 1000 : millis);
}

uint64_t randomWord() {
    auto bytes = PairingKeys::generateNonce(8);
    uint64_t word = 0;
    for (size_t i = 0; i < 8; ++i)
        word |= uint64_t(bytes[i]) << (8 * i);
    return word;
}

// The size of the union of every display's frame; 0 by 0 without displays.
Size2 displayBounds(InputInjector& injector) {
    Rect all = Rect::null();
    for (const auto& display : injector.displays())
        all = all.unionWith(display.bounds);
    return all.isNull() ? Size2{0, 0} : all.size;
}

bool containsEffect(const ListenerOutcome& outcome, ListenerEffect effect) {
    return std::find(outcome.effects.begin(), outcome.effects.end(), effect) != outcome.effects.end();
}

// The pin the user set for an app, the empty text when none.
std::string deckPin(const PhoneSettingValues& values, const std::string& bundleID) {
    const auto& pins = values.deckGestures.pins;
    const auto found = pins.find(UnicodeText(bundleID));
    return found == pins.end() ? std::string() : found->second.str();
}

} // namespace

// ---- What the parts are given of the hub

struct VeltoServer::Contexts {
    // What every part's context answers alike.
    template <typename Context> struct Adapter : Context {
        explicit Adapter(VeltoServer& server)
            : server(server) {}
        std::shared_ptr<void> owner() final { return server.shared_from_this(); }
        void notify(HubProperty property) final { server.notify(property); }
        void log(std::string_view text) final { server.log(text); }
        VeltoServer& server;
    };

    struct Settings final : Adapter<PhoneSettings::Context> {
        using Adapter::Adapter;
        asio::awaitable<void> sendOnLiveLink(Payload payload, std::optional<std::string> success,
                                             std::string_view failurePrefix) override {
            return server.sendOnLiveLink(std::move(payload), std::move(success), failurePrefix);
        }
        void applyDisplayPace() override { server.applyDisplayPace(); }
        void applyDropoutCover() override { server.applyDropoutCover(); }
        void handOverDeckLayout() override { server.surfaces_->deckLayoutChanged(); }
        void handOverDeckGestures() override { server.surfaces_->deckGesturesChanged(); }
        void handOverRailLayout() override { server.surfaces_->railLayoutChanged(); }
        void sliderChoiceChanged() override { server.surfaces_->resendSliderState(); }
    };

    struct Surfaces final : Adapter<PhoneSurfaces::Context> {
        using Adapter::Adapter;
        const PhoneSettingValues& settings() const override { return server.settings_->values(); }
        std::shared_ptr<Transport> liveLink() override { return server.activeLink_; }
        asio::awaitable<void> sendOnLiveLink(Payload payload, std::optional<std::string> success,
                                             std::string_view failurePrefix) override {
            return server.sendOnLiveLink(std::move(payload), std::move(success), failurePrefix);
        }
    };

    struct Pairing final : Adapter<PairingWindow::Context> {
        using Adapter::Adapter;
        bool send(ListenerEvent event, std::string_view reason) override {
            return server.send(event, reason);
        }
        void restart() override { server.restart(); }
        void refreshAdvertisement() override { server.refreshAdvertisement(); }
        void healthLines() override { server.healthLines(); }
        bool showsPairing() const override { return server.status().is<Status::Pairing>(); }
        std::optional<IdempotencyKey> livePeer() const override { return server.activePeerID_; }
        void reloadPairedDevices() override {
            server.assign(server.pairedDevices_, server.store_->allPeers(), Property::pairedDevices);
        }
        std::optional<MacAvailability> advertiseInPlace() override {
            const auto availability = server.readyOrNotAccepting();
            if (server.advertisingPaused_) return std::nullopt;
            if (server.listener_)
                server.listener_->advertise(server.displayName_, server.deviceID_, availability,
                                            server.settings_->values().linkPreference);
            return availability;
        }
    };

    struct Requests final : Adapter<PhoneRequests::Context> {
        using Adapter::Adapter;
        int64_t sessionGeneration() const override { return server.sessionGeneration_; }
        std::shared_ptr<ContextStripPublisher> stripPublisher() const override {
            return server.surfaces_->stripPublisher();
        }
        std::shared_ptr<DockDeckPublisher> dockPublisher() const override {
            return server.surfaces_->dockPublisher();
        }
        std::shared_ptr<RailPublisher> railPublisher() const override {
            return server.surfaces_->railPublisher();
        }
        std::shared_ptr<SliderSeam> sliders() const override { return server.surfaces_->sliders(); }
        std::string pinFor(const std::string& bundleID) const override {
            return deckPin(server.settings_->values(), bundleID);
        }
    };

    struct Cable final : Adapter<CableWatch::Context> {
        using Adapter::Adapter;
        std::shared_ptr<VeltoAdvertisingListener> listener() const override { return server.listener_; }
        void refreshAdvertisement() override { server.refreshAdvertisement(); }
        bool cableOnlyChosenAndListening() const override {
            return server.status().is<Status::Listening>() &&
                   server.settings_->values().linkPreference == LinkPreference::wired &&
                   !server.pairedDevices_.empty();
        }
    };

    struct Bluetooth final : Adapter<BluetoothPresence::Context> {
        using Adapter::Adapter;
        bool listening() const override { return bool(server.listener_); }
        bool bluetoothChosen() const override {
            return server.settings_->values().linkPreference == LinkPreference::bluetooth;
        }
        void admit(std::shared_ptr<Transport> link) override {
            server.spawn("bluetooth admission",
                         [self = server.shared_from_this(), link]() -> asio::awaitable<void> {
                             co_await self->admit(link);
                         });
        }
        asio::awaitable<std::optional<SymmetricKey>> keyFor(IdempotencyKey phone) override {
            return server.bluetoothKey(phone);
        }
    };

    explicit Contexts(VeltoServer& server)
        : settings(server)
        , surfaces(server)
        , pairing(server)
        , requests(server)
        , cable(server)
        , bluetooth(server) {}
    Settings settings;
    Surfaces surfaces;
    Pairing pairing;
    Requests requests;
    Cable cable;
    Bluetooth bluetooth;
};

// ---- Creation

std::shared_ptr<VeltoServer> VeltoServer::create(Ports ports) {
    if (!ports.mainExecutor) throw std::invalid_argument("VeltoServer needs its main executor");
    if (!ports.store || !ports.defaults || !ports.makeListener || !ports.poster ||
        !ports.poster->eventSource() || !ports.hostName || !ports.interfaces || !ports.sleepClock ||
        !ports.timestamps)
        throw std::invalid_argument("VeltoServer needs every platform port");
    auto hub = std::make_shared<VeltoServer>(Token{}, std::move(ports));
    hub->initialise();
    return hub;
}

VeltoServer::VeltoServer(Token, Ports ports)
    : ports_(std::move(ports))
    , tasks_(ports_.mainExecutor, oslog_)
    , contexts_(std::make_unique<Contexts>(*this))
    , settings_(std::make_unique<PhoneSettings>(
          contexts_->settings, tasks_,
          PhoneSettings::Ports{ports_.defaults, ports_.sleepClock, ports_.arguments, ports_.dockApps}))
    , surfaces_(std::make_unique<PhoneSurfaces>(contexts_->surfaces, tasks_,
                                                PhoneSurfaces::Ports{ports_.surfaces, ports_.usage,
                                                                     ports_.studio, ports_.sliders, outbound_,
                                                                     ports_.timestamps, ports_.sleepClock}))
    , requests_(std::make_unique<PhoneRequests>(
          contexts_->requests, tasks_,
          PhoneRequests::Ports{ports_.desktop, ports_.sleepClock,
                               std::make_shared<SystemShortcut>(ports_.hotKeys), ports_.poster}))
    , cable_(std::make_unique<CableWatch>(contexts_->cable, tasks_,
                                          CableWatch::Ports{ports_.interfaces, ports_.sleepClock}))
    , permissionGranted_(InputPermission::isGranted(*ports_.poster->eventSource()))
    , deviceID_(loadDeviceID(*ports_.defaults))
    , displayName_([&] {
        auto name = ports_.hostName->localizedHostName();
        return name && !name->empty() ? *name : std::string("Mac");
    }())
    , store_(ports_.store)
    , poster_(ports_.poster)
    , timestamps_(ports_.timestamps)
    , pairing_(std::make_unique<PairingWindow>(
          contexts_->pairing, tasks_,
          PairingWindow::Ports{store_, ports_.sleepClock, timestamps_, ports_.arguments, deviceID_,
                               displayBounds(*ports_.poster->eventSource())}))
    , bluetooth_(std::make_unique<BluetoothPresence>(
          contexts_->bluetooth, tasks_,
          BluetoothPresence::Ports{ports_.bluetooth, ports_.bluetoothAcceptor, deviceID_, displayName_}))
    , makeListener_(ports_.makeListener) {
    if (!ports_.timeOfDay) ports_.timeOfDay = localTimeOfDay;
}

VeltoServer::~VeltoServer() = default;

void VeltoServer::initialise() {
    pairedDevices_ = store_->allPeers();
    surfaces_->followStudio();
    // Touched once so that it arms itself when its environment asks for it.
    if (ports_.experiment) ports_.experiment->isActive();
}

// ---- Observation

VeltoServer::ObserverID VeltoServer::addObserver(Observer observer) {
    const ObserverID id = nextObserverID_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void VeltoServer::removeObserver(ObserverID id) {
    observers_.erase(id);
}

void VeltoServer::notify(Property property) {
    // A copy: an observer may add or remove observers.
    auto observers = observers_;
    for (auto& [id, observer] : observers)
        observer(property);
}

// ---- Read access to the parts' state

const GestureTuningMessage& VeltoServer::gestureTuning() const {
    return settings_->values().gestureTuning;
}
const DeckAppearanceMessage& VeltoServer::deckAppearance() const {
    return settings_->values().deckAppearance;
}
TrackpadTheme VeltoServer::trackpadLook() const {
    return settings_->values().trackpadLook;
}
const VeltoServer::DeckLayoutValue& VeltoServer::deckLayout() const {
    return settings_->values().deckLayout;
}
const VeltoServer::RailLayoutValue& VeltoServer::railLayout() const {
    return settings_->values().railLayout;
}
const VeltoServer::DeckGesturesValue& VeltoServer::deckGestures() const {
    return settings_->values().deckGestures;
}
const SliderChoice& VeltoServer::sliderChoice() const {
    return settings_->values().sliderChoice;
}
LinkPreference VeltoServer::linkPreference() const {
    return settings_->values().linkPreference;
}
bool VeltoServer::displayPaceHalved() const {
    return settings_->values().displayPaceHalved;
}
bool VeltoServer::stripTileEnabled() const {
    return settings_->values().stripTileEnabled;
}
bool VeltoServer::dropoutCoverEnabled() const {
    return settings_->values().dropoutCoverEnabled;
}
double VeltoServer::dropoutCoverHorizonSeconds() const {
    return settings_->values().dropoutCoverHorizonSeconds;
}

uint64_t VeltoServer::railUsageRevision() const {
    return surfaces_->railUsageRevision();
}
const std::optional<SliderStateMessage>& VeltoServer::lastSliderState() const {
    return surfaces_->lastSliderState();
}

// ---- Views

VeltoServer::Status VeltoServer::status() const {
    return statusFor(failure_, lifecycle_.state, pairing_->code(), connectedPeerName_);
}

LinkRoute VeltoServer::linkRoute() const {
    std::optional<LinkAttempt> attempt;
    std::optional<LinkMedium> phoneMedium;
    if (peerPathReport_) {
        attempt = peerPathReport_->attempt;
        phoneMedium = peerPathReport_->medium;
    }
    return LinkRoute::derive(attempt, phoneMedium, linkPath_ ? linkPath_->medium : LinkMedium::unknown,
                             macSawDirectLink_);
}

std::optional<LinkAttempt> VeltoServer::honouredAttempt() const {
    return peerPathReport_ ? peerPathReport_->attempt : std::nullopt;
}

std::vector<std::string> VeltoServer::unavailableWireFeatures() const {
    return WireCompatibility::unavailableFeatureNames(unavailableMessageTypes_);
}

std::optional<PointerPosting::AimSnapshot> VeltoServer::aimHalo() const {
    return activeSession_ ? activeSession_->aimSnapshot() : std::nullopt;
}

SignalPanelReading VeltoServer::signalPanel() const {
    return activeSession_ ? activeSession_->signalReadings() : SignalPanelReading{};
}

// ---- Event entry and effects

bool VeltoServer::send(ListenerEvent event, std::string_view reason) {
    auto outcome = lifecycle_.handle(event);
    notify(Property::lifecycle);
    if (!outcome) return false;
    if (containsEffect(*outcome, ListenerEffect::endSession)) log(fmt::format("session ended: {}", reason));
    for (auto effect : outcome->effects)
        perform(effect);
    healthLines();
    scheduleCableFallbackOffer();
    return true;
}

void VeltoServer::start() {
    send(ListenerEvent::startRequested, "start requested");
}

void VeltoServer::stop() {
    send(ListenerEvent::stopRequested, "the listener is stopping");
    settings_->savePending();
}

void VeltoServer::restart() {
    send(ListenerEvent::stopRequested, "the listener is stopping");
    send(ListenerEvent::startRequested, "start requested");
}

void VeltoServer::perform(ListenerEffect effect) {
    switch (effect) {
    case ListenerEffect::startListening:
        startListener();
        break;

    case ListenerEffect::stopListening:
        stopWatchingAdvertisement();
        cancelTask(acceptTask_);
        cable_->stopWatch();
        if (auto listener = listener_) {
            listener->stop();
            listener_.reset();
        }
        cable_->forgetAvailability();
        advertisingPaused_ = false;
        stopBluetoothServer();
        cancelTask(permissionPoll_);
        break;

    case ListenerEffect::dropLink: {
        auto link = std::move(admittingLink_);
        admittingLink_.reset();
        abortLater(std::move(link));
        break;
    }

    case ListenerEffect::releaseAllInput:
        if (activeSession_) activeSession_->releaseEverything();
        if (poster_) poster_->releaseAll();
        assign(isHoldingInput_, false, Property::isHoldingInput);
        break;

    case ListenerEffect::endSession: {
        // First, so that every task of the ending session sees it.
        ++sessionGeneration_;
        notify(Property::sessionGeneration);
        cancelTask(activePump_);
        auto link = std::move(activeLink_);
        activeLink_.reset();
        if (ports_.logDrain) ports_.logDrain->setLivePhone(std::nullopt);
        activeSession_.reset();
        activePeerID_ = std::optional<IdempotencyKey>();
        assign(linkPath_, std::optional<LinkPath>(), Property::linkPath);
        assign(peerPathReport_, std::optional<PathReportMessage>(), Property::peerPathReport);
        assign(negotiatedWireVersion_, std::optional<uint8_t>(), Property::negotiatedWireVersion);
        assign(unavailableMessageTypes_, std::unordered_set<MessageType>(),
               Property::unavailableMessageTypes);
        assign(macSawDirectLink_, false, Property::macSawDirectLink);
        assign(linkVerdict_, std::optional<LinkDoctor::Verdict>(), Property::linkVerdict);
        verdictHold_ = VerdictPresenter{};
        notify(Property::verdictHold);
        if (advertisingPaused_) {
            advertisingPaused_ = false;
            refreshAdvertisement();
        }
        latency_.reset();
        notify(Property::latency);
        assign(latencyUncertaintyNanoseconds_, std::optional<int64_t>(),
               Property::latencyUncertaintyNanoseconds);
        abortLater(std::move(link));
        surfaces_->sessionEnded();
        break;
    }

    case ListenerEffect::notifyServing:
        assign(failure_, std::optional<Failure>(), Property::failure);
        log(fmt::format("serving {}", connectedPeerName_.value_or("")));
        break;

    case ListenerEffect::notifyIdle:
        break;
    }
}

// ---- Identity and log

IdempotencyKey VeltoServer::loadDeviceID(UserDefaults& defaults) {
    if (auto stored = defaults.string(deviceIDKey))
        if (auto id = DeviceIDText::decode(*stored)) return *id;
    IdempotencyKey id;
    id.high = randomWord();
    id.low = randomWord();
    defaults.set(deviceIDKey, DeviceIDText::encode(id));
    return id;
}

void VeltoServer::log(std::string_view line) {
    // Lines carry texts from outside (a phone's names, its path report, errors a peer caused).
    const std::string text = escapedForLog(line);
    if (ports_.logSink)
        ports_.logSink->write(oslog_.subsystem(), oslog_.category(), text);
    else
        oslog_(text);
    log_.push_back(fmt::format("{}  {}", ports_.timeOfDay(), text));
    notify(Property::log);
    if (log_.size() > logCapacity) {
        while (log_.size() > logCapacity)
            log_.pop_front();
        notify(Property::log);
    }
}

// ---- Listener start

void VeltoServer::startListener() {
    if (listener_) return;
    assign(failure_, std::optional<Failure>(), Property::failure);
    assign(permissionGranted_, InputPermission::isGranted(*poster_->eventSource()),
           Property::permissionGranted);
    startPermissionPoll();

    if (ports_.logDrain) ports_.logDrain->start();
    surfaces_->makeStripPublisherIfNeeded();
    if (ports_.logDrain)
        log(fmt::format("log drain: udp {} \u2192 {}", kLogDrainPort, ports_.logDrain->logFileText()));

    std::vector<SymmetricKey> keys;
    for (const auto& peer : store_->allPeers()) {
        if (peer.hasUsableKey())
            keys.push_back(peer.key());
        else
            log(peer.unusableKeyLine());
    }
    if (auto keychain = dynamic_cast<KeychainTrustStore*>(store_.get()))
        log(fmt::format("keychain: {}", rawValue(keychain->backend())));
    log(fmt::format("starting with {} paired device(s)", keys.size()));

    const auto secret = pairing_->renewPendingSecret();
    keys.push_back(PairingKeys::derivePSK(secret, deviceID_, IdempotencyKey::zero()));

    std::vector<LinkKey> linkKeys;
    linkKeys.reserve(keys.size());
    for (const auto& key : keys)
        linkKeys.push_back(PairingKeys::linkKey(key));

    std::shared_ptr<VeltoAdvertisingListener> listener;
    try {
        listener = makeListener_(BindScope::network(std::move(linkKeys)), true);
        if (!listener) throw std::runtime_error("the listener factory gave no listener");
    } catch (...) {
        failStart(std::current_exception(), "the listener could not be built", "failed to start: ");
        return;
    }

    const bool experimenting = ports_.experiment && ports_.experiment->isActive();
    listener->setExperimentHost(experimenting ? ports_.experiment->lanIPv4() : std::nullopt);

    cable_->listenerStarting(*listener);

    listener_ = listener;

    listener->setAdvertisementRegistrationChanged(
        [weak = weak_from_this(), weakListener = std::weak_ptr<VeltoAdvertisingListener>(listener),
         executor = ports_.mainExecutor](bool registered) {
            asio::post(executor, [weak, weakListener, registered] {
                auto self = weak.lock();
                auto listener = weakListener.lock();
                if (self && listener) self->noteAdvertisementRegistration(registered, listener);
            });
        });

    scheduleCableFallbackOffer();
    spawn("listener start", [self = shared_from_this(), listener]() -> asio::awaitable<void> {
        co_await runStart(self, listener);
    });
}

void VeltoServer::failStart(const std::exception_ptr& error, std::string_view reason,
                            std::string_view logPrefix) {
    assign(failure_, std::optional<Failure>(Failure::of(Failure::Doing::startingTheListener, error)),
           Property::failure);
    send(ListenerEvent::listenerFailed, reason);
    log(fmt::format("{}{}", logPrefix, describeError(error)));
}

asio::awaitable<void> VeltoServer::runStart(std::shared_ptr<VeltoServer> self,
                                            std::shared_ptr<VeltoAdvertisingListener> listener) {
    std::exception_ptr error;
    try {
        co_await listener->start();
    } catch (...) {
        error = std::current_exception();
    }
    // A stop or restart while it was starting has replaced or dropped it: the new listener is not ours to
    // touch.
    if (self->listener_ != listener) co_return;
    if (error) {
        self->failStart(error, "the listener could not start", "could not start listening: ");
        co_return;
    }

    const size_t count = self->store_->allPeers().size();
    self->watchAdvertisement(listener);
    listener->advertise(self->displayName_, self->deviceID_,
                        count > 0 ? MacAvailability::ready : MacAvailability::notAccepting,
                        self->settings_->values().linkPreference);
    self->log(count > 0 ? fmt::format("listening on {} as {}", listener->controlPort(), self->displayName_)
                        : fmt::format("listening on {}, not accepting - pair a device to enable",
                                      listener->controlPort()));
    self->healthLines();
    self->acceptTask_ = self->spawn(
        "accept loop", [self, listener]() -> asio::awaitable<void> { co_await acceptLinks(self, listener); });
    self->startCableWatch();
    self->updateBluetoothServer();
}

void VeltoServer::startPermissionPoll() {
    if (permissionGranted_ || permissionPoll_) return;
    auto poll = spawn(
        "permission poll", [weak = weak_from_this(), clock = ports_.sleepClock]() -> asio::awaitable<void> {
            for (;;) {
                if (!co_await sleepQuietly(*clock, clock->now().advanced(permissionPollInterval))) co_return;
                auto self = weak.lock();
                if (!self || self->checkPermission()) co_return;
            }
        });
    permissionPoll_ = std::move(poll);
}

bool VeltoServer::checkPermission() {
    if (!InputPermission::isGranted(*poster_->eventSource())) return false;
    assign(permissionGranted_, true, Property::permissionGranted);
    permissionPoll_ = std::nullopt;
    log("Accessibility granted");
    healthLines();
    return true;
}

// ---- Advertisement watch

void VeltoServer::watchAdvertisement(const std::shared_ptr<VeltoAdvertisingListener>& of) {
    if (of != listener_ || advertisingPaused_) {
        stopWatchingAdvertisement();
        return;
    }
    if (advertisementExpected_) return;
    advertisementExpected_ = true;
    cancelTask(advertisementGraceTimer_);
    assign(localNetworkBlocked_, false, Property::localNetworkBlocked);

    auto grace = spawn("advertisement grace",
                       [weak = weak_from_this(), weakListener = std::weak_ptr<VeltoAdvertisingListener>(of),
                        clock = ports_.sleepClock, grace = advertisementGrace]() -> asio::awaitable<void> {
                           const auto started = clock->now();
                           if (!co_await sleepQuietly(*clock, started.advanced(grace))) co_return;
                           if (co_await cancelledNow()) co_return;
                           auto self = weak.lock();
                           auto listener = weakListener.lock();
                           if (!self || !listener) co_return;
                           self->advertisementGraceTimer_ = std::nullopt;
                           self->checkAdvertisement(listener, started.durationTo(clock->now()));
                       });
    advertisementGraceTimer_ = std::move(grace);
}

void VeltoServer::checkAdvertisement(const std::shared_ptr<VeltoAdvertisingListener>& of, Duration elapsed) {
    if (of != listener_ || !advertisementExpected_ || advertisingPaused_ || of->advertisementRegistered() ||
        elapsed < advertisementGrace)
        return;
    if (localNetworkBlocked_) return;
    assign(localNetworkBlocked_, true, Property::localNetworkBlocked);
    log("Local Network BLOCKED - this Mac is invisible to phones");
    healthLines();
}

void VeltoServer::noteAdvertisementRegistration(bool registered,
                                                const std::shared_ptr<VeltoAdvertisingListener>& of) {
    if (of != listener_ || !advertisementExpected_ || !registered) return;
    cancelTask(advertisementGraceTimer_);
    if (localNetworkBlocked_) {
        assign(localNetworkBlocked_, false, Property::localNetworkBlocked);
        log("Local Network advertisement registered - this Mac is visible again");
        healthLines();
    }
}

void VeltoServer::stopWatchingAdvertisement() {
    advertisementExpected_ = false;
    cancelTask(advertisementGraceTimer_);
    if (localNetworkBlocked_) {
        assign(localNetworkBlocked_, false, Property::localNetworkBlocked);
        healthLines();
    }
}

// ---- Health

void VeltoServer::healthLines() {
    std::vector<std::string> lines;
    lines.emplace_back(permissionGranted_ ? "Accessibility granted"
                                          : "Accessibility MISSING - the cursor cannot move");
    if (localNetworkBlocked_)
        lines.emplace_back("Local Network BLOCKED - this Mac is invisible to phones");
    else if (listener_)
        lines.emplace_back(advertisingPaused_ ? "Local Network advertising paused for the active session"
                                              : "Advertising on the local network");
    if (auto keychain = dynamic_cast<KeychainTrustStore*>(store_.get()))
        lines.emplace_back(keychain->backend() == KeychainTrustStore::Backend::legacyFile
                               ? "Keychain: legacy file (pairings may be lost on update)"
                               : "Keychain: data protection (survives updates)");
    lines.push_back(fmt::format("{} paired device(s)", pairedDevices_.size()));
    lines.push_back(listener_ ? fmt::format("Reachable on the network, port {}", listener_->controlPort())
                              : std::string("Not listening"));
    assign(health_, std::move(lines), Property::health);
}

// ---- Accepting links

asio::awaitable<void> VeltoServer::acceptLinks(std::shared_ptr<VeltoServer> self,
                                               std::shared_ptr<VeltoAdvertisingListener> listener) {
    for (;;) {
        auto link = co_await listener->nextLink();
        if (!link) co_return;
        self->log("peer connected - awaiting identity");
        self->spawn("admission", [self, link]() -> asio::awaitable<void> { co_await self->admit(link); });
        if (co_await cancelledNow()) co_return;
    }
}

// ---- Advertising, Bluetooth and the link preference

MacAvailability VeltoServer::readyOrNotAccepting() const {
    return store_->allPeers().empty() ? MacAvailability::notAccepting : MacAvailability::ready;
}

void VeltoServer::refreshAdvertisement() {
    if (!listener_ || advertisingPaused_) return;
    const auto availability =
        status().is<Status::Pairing>() ? MacAvailability::pairing : readyOrNotAccepting();
    auto listener = listener_;
    watchAdvertisement(listener);
    listener->advertise(displayName_, deviceID_, availability, settings_->values().linkPreference);
}

void VeltoServer::setLinkPreference(LinkPreference preference) {
    const auto& setting = PhoneSettings::linkPreferenceSetting();
    if (!settings_->assign(setting, preference)) return;
    if (preference == LinkPreference::wired) cable_->clearDismissal();
    settings_->save(setting);
    log(fmt::format("path preference set to {}", velto::displayName(preference)));
    refreshAdvertisement();
    updateBluetoothServer();
    settings_->push(setting);
    scheduleCableFallbackOffer();
}

} // namespace velto
