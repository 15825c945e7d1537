/*
 * Joins the parts of the hub by giving each a context object, through which it calls back into the
 * hub and so reaches its siblings without knowing them. Listener events go through send(): the
 * state machine answers with effects, perform() carries them out on the parts, and observers are
 * told. A read of the paired phones' keys ends in keysRead(), which restarts the listener or
 * leaves that for the end of the session or pairing window. Nothing here takes a lock: the work
 * runs on the main executor, and the key store's observer, called on another thread, posts back to
 * it.
 */
#include "VeltoMacKit/VeltoServer.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/base/VeltoLog.h"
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
#include <functional>
#include <stdexcept>

namespace velto {

namespace {

// The size of the union of every display's frame; 0 by 0 without displays.
Size2 displayBounds(InputInjector& injector) {
    // Two displays, one of 1920 by 1080 at the origin and one of 1280 by 720 at (1920, 0), give
    // 3200 by 1080. The null rectangle is the start value, so it is still there at the end when
    // the loop had no display to add.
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

// Writes a field of the hub's state and tells the observers only when the value differs. The
// comparison has to come before the move, which leaves value unspecified, and the notification
// after the store, so that an observer reading the hub finds the new value.
template <typename T> void VeltoServer::assign(T& field, T value, Property property) {
    const bool changed = !(field == value);
    field = std::move(value);
    if (changed) notify(property);
}

// ---- What the parts are given of the hub

struct VeltoServer::Contexts {
    // What every part's context answers alike.
    template <typename Context> struct Adapter : Context {
        explicit Adapter(VeltoServer& server)
            : server(server) {}
        // A strong reference to the hub: whoever holds it keeps the hub, and so the calling part,
        // alive. It throws std::bad_weak_ptr while the hub is still being constructed, so no part
        // may ask for its owner from its own constructor.
        std::shared_ptr<void> owner() final { return server.shared_from_this(); }
        void notify(HubProperty property) final { server.notify(property); }
        void log(std::string_view text) final { server.log(text); }
        VeltoServer& server;
    };

    // Carries a changed setting to the part that acts on it: pace and dropout cover go to the live
    // session, layouts, gestures and the slider choice to the surfaces.
    struct Settings final : Adapter<PhoneSettings::Context> {
        using Adapter::Adapter;
        asio::awaitable<void> sendOnLiveLink(Payload payload, std::optional<std::string> success,
                                             std::string_view failurePrefix) override {
            return server.live_->sendOnLiveLink(std::move(payload), std::move(success), failurePrefix);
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
        std::shared_ptr<Transport> liveLink() override { return server.live_->link(); }
        asio::awaitable<void> sendOnLiveLink(Payload payload, std::optional<std::string> success,
                                             std::string_view failurePrefix) override {
            return server.live_->sendOnLiveLink(std::move(payload), std::move(success), failurePrefix);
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
        // Judged by the status the user sees, in which a failure comes first: while a failure is
        // shown this answers false, even with a pairing code set.
        bool showsPairing() const override { return server.status().is<Status::Pairing>(); }
        std::optional<IdempotencyKey> livePeer() const override { return server.live_->peer(); }
        void reloadPairedDevices() override { server.followKnownPeers(); }
        std::optional<MacAvailability> advertiseInPlace() override {
            return server.presence_->advertiseInPlace();
        }
        // A pairing needs only the place a new phone goes to open.
        bool keyringOpen() const override { return server.ports_.store->takesNewPhones(); }
        bool keyringAnswers() const override { return server.keys_->answers(); }
        uint64_t openKeyring(std::function<void(const SecretStore::Opening&)> done) override {
            return server.keys_->open(std::move(done), true);
        }
        void withdrawKeyringOpen(uint64_t asker) override { server.keys_->withdraw(asker); }
        void forgetInKeyring(const IdempotencyKey& deviceID,
                             std::function<void(std::optional<std::string>)> done) override {
            server.keys_->forget(deviceID, std::move(done));
        }
        void clearFailedSave() override { server.clearFailedSave(); }
    };

    // Looks the publishers up in the surfaces at each call instead of keeping them, because they
    // can appear later: the strip publisher, for one, is made if needed when a listener is being
    // built.
    struct Requests final : Adapter<PhoneRequests::Context> {
        using Adapter::Adapter;
        int64_t sessionGeneration() const override { return server.live_->generation(); }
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
        std::shared_ptr<VeltoAdvertisingListener> listener() const override {
            return server.presence_->listener();
        }
        void refreshAdvertisement() override { server.refreshAdvertisement(); }
        // Three conditions must hold together. The Listening status rules out a failure, an open
        // pairing and a connected phone; and with the cable chosen but no phone paired the answer
        // is still false.
        bool cableOnlyChosenAndListening() const override {
            return server.status().is<Status::Listening>() &&
                   server.settings_->values().linkPreference == LinkPreference::wired &&
                   !server.pairedDevices_.empty();
        }
    };

    struct Bluetooth final : Adapter<BluetoothPresence::Context> {
        using Adapter::Adapter;
        bool listening() const override { return bool(server.presence_->listener()); }
        bool bluetoothChosen() const override {
            return server.settings_->values().linkPreference == LinkPreference::bluetooth;
        }
        void admit(std::shared_ptr<Transport> link) override {
            // The task holds the hub strongly, so admission_ cannot be destroyed while admit() is
            // suspended. Both captures live in the lambda object, not in the coroutine's frame, so
            // the task has to keep the lambda until the coroutine is done.
            server.spawn("bluetooth admission",
                         [self = server.shared_from_this(), link]() -> asio::awaitable<void> {
                             co_await self->admission_->admit(link);
                         });
        }
        asio::awaitable<std::optional<SymmetricKey>> keyFor(IdempotencyKey phone) override {
            return server.bluetoothKey(phone);
        }
    };

    struct Presence final : Adapter<NetworkPresence::Context> {
        using Adapter::Adapter;
        bool send(ListenerEvent event, std::string_view reason) override {
            return server.send(event, reason);
        }
        void setFailure(std::optional<HubFailure> failure) override { server.setFailure(std::move(failure)); }
        bool showsPairing() const override { return server.status().is<Status::Pairing>(); }
        LinkPreference linkPreference() const override { return server.settings_->values().linkPreference; }
        size_t pairedDeviceCount() const override { return server.pairedDevices_.size(); }
        PairingSecret renewPendingSecret() override { return server.pairing_->renewPendingSecret(); }
        void listenerBuilding() override { server.surfaces_->makeStripPublisherIfNeeded(); }
        void listenerBuilt(VeltoAdvertisingListener& listener) override {
            server.cable_->listenerStarting(listener);
        }
        // The counterpart of the stopListening case in perform(), which stops the cable watch and
        // the Bluetooth server again. Something started here needs its stop there, or it outlives
        // the listener.
        void listenerStarted() override {
            server.startCableWatch();
            server.updateBluetoothServer();
        }
        void scheduleCableFallbackOffer() override { server.scheduleCableFallbackOffer(); }
        void admit(std::shared_ptr<Transport> link) override {
            server.spawn("admission", [self = server.shared_from_this(), link]() -> asio::awaitable<void> {
                co_await self->admission_->admit(link);
            });
        }
        void inputLost() override { server.live_->releaseInput(); }
        std::optional<std::string> keysProblem() const override { return server.keys_->problem(); }
        bool keysKnown() const override { return server.keys_->everRead(); }
        std::optional<std::string> keysWithheld() const override { return server.keys_->withheld(); }
        bool keysPartial() const override { return server.keys_->partial(); }
        void turnedAwayWhileWithheld() override { server.keys_->phoneTurnedAway(); }
    };

    struct Keys final : Adapter<PairedKeys::Context> {
        using Adapter::Adapter;
        void keysRead() override { server.keysRead(); }
        void keyTakenBack(const PendingTakeBack& takenBack) override {
            server.pairing_->keyTakenBack(takenBack.written.deviceID);
        }
    };

    struct Admission final : Adapter<PeerAdmission::Context> {
        using Adapter::Adapter;
        ListenerState state() const override { return server.lifecycle_.state; }
        bool send(ListenerEvent event, std::string_view reason) override {
            return server.send(event, reason);
        }
        void setFailure(std::optional<HubFailure> failure) override { server.setFailure(std::move(failure)); }
        PairingWindow& pairing() override { return *server.pairing_; }
        void reloadPairedDevices() override { server.followKnownPeers(); }
        void noteSaved(const PairedPeer& peer) override {
            // Recorded with the keys first, because followKnownPeers() copies the known list as it
            // stands and would otherwise publish it without what this call adds.
            server.keys_->noteSaved(peer, std::time(nullptr));
            server.followKnownPeers();
            // Before the phone hears it is paired: it may dial again at once, well before the restart.
            server.presence_->acceptKeysOf({peer});
        }
        void pairingDidNotComplete(const std::string& phoneName,
                                   const std::optional<PendingTakeBack>& stayed) override {
            // The window is given the phone's identifier only if its saved key stayed behind;
            // otherwise it gets the name alone.
            server.pairing_->didNotComplete(phoneName,
                                            stayed ? std::optional(stayed->written.deviceID) : std::nullopt);
            // Shown as the keychain holds it until it can be taken back.
            if (stayed) {
                server.keys_->takeBackLater(*stayed);
                server.followKnownPeers();
            }
            // Read again whether or not a key stayed, so that the hub's list follows what the
            // store really holds after the failed pairing.
            server.keys_->reload();
        }
        // Takes a key back in the same way as after a pairing that did not complete, but without
        // telling the pairing window.
        void undoLater(const PendingTakeBack& undo) override {
            server.keys_->takeBackLater(undo);
            server.followKnownPeers();
            server.keys_->reload();
        }
        void healthLines() override { server.healthLines(); }
        void storeLinkPath(const LinkPath& path) override { server.live_->storeLinkPath(path); }
        void setConnectedPeerName(std::optional<std::string> name) override {
            server.live_->setPeerName(std::move(name));
        }
        asio::awaitable<void> runSession(std::shared_ptr<Transport> link, IdempotencyKey peer) override {
            return server.live_->run(std::move(link), peer);
        }
    };

    struct Live final : Adapter<LiveSession::Context> {
        using Adapter::Adapter;
        bool send(ListenerEvent event, std::string_view reason) override {
            return server.send(event, reason);
        }
        // A copy of the three values in the order LiveSession::Settings declares them. A later
        // change does not reach the copy; it goes to the live session through applyDisplayPace()
        // and applyDropoutCover().
        LiveSession::Settings settings() const override {
            const auto& values = server.settings_->values();
            return {values.displayPaceHalved, values.dropoutCoverEnabled, values.dropoutCoverHorizonSeconds};
        }
        bool isCableSide(const std::string& interfaceName) const override {
            return server.probeCableSide().interfaceNames.contains(interfaceName);
        }
        void updateAdvertising(const LinkPath& path) override { server.updateAdvertising(path); }
        void resumeAdvertising() override { server.presence_->resumeAdvertising(); }
        void sessionStarted() override {
            server.settings_->pushAll();
            server.surfaces_->sessionStarted();
        }
        void routeRequests(LinkSession& session, int64_t generation) override {
            server.requests_->follow(session, generation);
        }
        void sessionEnded() override { server.surfaces_->sessionEnded(); }
        // The other end of markKeysStale(): keysRead() leaves the mark while a phone is connected,
        // the live session collects it here, and restart() below is its way to have the listener
        // take up the changed keys.
        bool takeStaleKeys() override { return server.pairing_->takeStaleKeys(); }
        void restart() override { server.restart(); }
    };

    // Only binds the reference in the adapters. The hub is still under construction here and its
    // parts, declared after contexts_, do not exist yet, so an adapter's constructor must not call
    // anything through server.
    explicit Contexts(VeltoServer& server)
        : keys(server)
        , settings(server)
        , surfaces(server)
        , pairing(server)
        , requests(server)
        , cable(server)
        , bluetooth(server)
        , presence(server)
        , admission(server)
        , live(server) {}
    Keys keys;
    Settings settings;
    Surfaces surfaces;
    Pairing pairing;
    Requests requests;
    Cable cable;
    Bluetooth bluetooth;
    Presence presence;
    Admission admission;
    Live live;
};

// ---- Creation

std::shared_ptr<VeltoServer> VeltoServer::create(Ports ports) {
    if (!ports.mainExecutor) throw std::invalid_argument("VeltoServer needs its main executor");
    // These ports are used later without a check, some already in the constructor, which reads
    // defaults, hostName and the event source. The poster is tested before its event source is
    // asked for, and || stops at the first missing one. Ports not named here, such as bluetooth or
    // hotKeys, are passed on as they are, even when empty.
    if (!ports.store || !ports.defaults || !ports.makeListener || !ports.poster ||
        !ports.poster->eventSource() || !ports.hostName || !ports.interfaces || !ports.sleepClock ||
        !ports.timestamps)
        throw std::invalid_argument("VeltoServer needs every platform port");
    auto hub = std::make_shared<VeltoServer>(Token{}, std::move(ports));
    // A separate step because initialise() takes weak_from_this(), which stays empty until
    // make_shared has finished constructing the hub.
    hub->initialise();
    return hub;
}

// Members are initialised in the order the class declares them, and several depend on it: ports_
// takes the ports first, so later initialisers read ports_ and not the moved-from parameter;
// contexts_ precedes the parts that refer to it; identity_ precedes deviceID_; and keys_ precedes
// the pairing, network and admission parts, which take its known list. Moving a declaration in the
// header can therefore break this list. Destruction runs the other way round, so the contexts
// outlive the parts.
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
    , identity_(DeviceIdentity::load(*ports_.defaults, ports_.deviceIdentityFile))
    , deviceID_(identity_.id)
    , displayName_([&] {
        // Asked once, at construction; a missing or an empty host name gives "Mac", so the parts
        // that show or advertise the name never get an empty one.
        auto name = ports_.hostName->localizedHostName();
        return name && !name->empty() ? *name : std::string("Mac");
    }())
    , poster_(ports_.poster)
    , timestamps_(ports_.timestamps)
    , keys_(std::make_unique<PairedKeys>(
          contexts_->keys, tasks_,
          PairedKeys::Ports{ports_.store,
                            ports_.storeCalls ? ports_.storeCalls->executor() : asio::any_io_executor(),
                            ports_.sleepClock}))
    , pairing_(std::make_unique<PairingWindow>(
          contexts_->pairing, tasks_,
          PairingWindow::Ports{keys_->known(), ports_.sleepClock, timestamps_, ports_.arguments, deviceID_,
                               displayBounds(*ports_.poster->eventSource())}))
    , bluetooth_(std::make_unique<BluetoothPresence>(
          contexts_->bluetooth, tasks_,
          BluetoothPresence::Ports{ports_.bluetooth, ports_.bluetoothAcceptor, deviceID_, displayName_}))
    , presence_(std::make_unique<NetworkPresence>(
          contexts_->presence, tasks_,
          NetworkPresence::Ports{ports_.makeListener, keys_->known(), poster_, ports_.sleepClock,
                                 ports_.logDrain, ports_.experiment, deviceID_, displayName_, ports_.store}))
    , admission_(std::make_unique<PeerAdmission>(
          contexts_->admission, tasks_,
          PeerAdmission::Ports{ports_.store, ports_.sleepClock, timestamps_, outbound_, deviceID_,
                               ports_.storeCalls ? ports_.storeCalls->executor() : asio::any_io_executor(),
                               keys_->known()}))
    , live_(std::make_unique<LiveSession>(
          contexts_->live, tasks_,
          LiveSession::Ports{poster_, ports_.store, timestamps_, ports_.sleepClock, outbound_,
                             ports_.networkExecutor, ports_.logSink, ports_.hotKeys, ports_.overlay,
                             ports_.logDrain, ports_.experiment})) {
    // Filled in so that log() can call it without a check.
    if (!ports_.timeOfDay) ports_.timeOfDay = localTimeOfDay;
}

// The store is shared and may outlive the hub, so its observer is taken away here. The observer
// holds the hub weakly, so a call already posted finds nothing to lock and does nothing.
VeltoServer::~VeltoServer() {
    ports_.store->setAccessObserver(nullptr);
}

void VeltoServer::initialise() {
    // The store tells on a thread of its own.
    ports_.store->setAccessObserver([weak = weak_from_this(), executor = ports_.mainExecutor] {
        // The weak pointer is locked inside the posted task and not on the store's thread. That
        // keeps reload() on the main executor, and the store's thread never holds what could be
        // the last reference to the hub.
        asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->keys_->reload();
        });
    });
    // Read off the main executor: the first start waits for it, for a while.
    keys_->reload();
    // Comes after the parts are complete, like everything in this method that may call back
    // through a context.
    surfaces_->followStudio();
    // Touched once so that it arms itself when its environment asks for it.
    if (ports_.experiment) ports_.experiment->isActive();
}

// Copies the known list into pairedDevices_; a read that brings the same phones in the same order
// notifies nobody.
void VeltoServer::followKnownPeers() {
    assign(pairedDevices_, keys_->known()->allPeers(), Property::pairedDevices);
}

void VeltoServer::keysRead() {
    followKnownPeers();
    notify(Property::keys);
    const bool unreadable = keys_->problem().has_value();
    // True for just the first good read after a failed one: reads that go bad, bad, good, good
    // give false, false, true, false. It has to be worked out before keysUnreadable_ takes the new
    // value.
    const bool answersAgain = !unreadable && keysUnreadable_;
    keysUnreadable_ = unreadable;
    pairing_->keyringRead(answersAgain);
    presence_->acceptKeysOf(pairedDevices_);
    // What kept the pairing from being saved is over: the next Pair... is what the user is told to do.
    if (answersAgain) clearFailedSave();
    // New keys were taken up in place just above. What is reported here goes beyond that and needs
    // the listener restarted; without such a change the read ends at this line.
    if (!presence_->keysAccessChanged(pairedDevices_)) return;
    // With a phone connected or a pairing code showing, the restart is put off and the keys are
    // marked stale, so that neither is cut short by a key read.
    if (live_->peer() || pairing_->code()) {
        pairing_->markKeysStale();
        log("the paired phones' keys changed - new ones are taken up now, the rest when the session or "
            "pairing window ends");
        return;
    }
    log("the paired phones' keys changed - reloading them");
    restart();
}

// ---- Observation

VeltoServer::ObserverID VeltoServer::addObserver(Observer observer) {
    // Numbers count up from 1 and are not reused, so removing an observer twice, or with an old
    // number, cannot hit one added later.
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
    // As the loop walks the copy, an observer removed during this round may still be called once
    // more, and one added during it first hears of the next change. What an observer captures must
    // allow for that late call.
    for (auto& [id, observer] : observers)
        observer(property);
}

// ---- Read access to the parts' state

const GestureTuningMessage& VeltoServer::gestureTuning() const {
    // A reference into the settings' current values, as with the other accessors here that return
    // one; a caller that needs the value to stay the same across a change has to copy it.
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
    // Worked out anew at each call from the failure, the listener state, the pairing code and the
    // peer's name, so there is no stored status that could fall behind them.
    return statusFor(failure_, lifecycle_.state, pairing_->code(), live_->peerName());
}

// ---- Event entry and effects

bool VeltoServer::send(ListenerEvent event, std::string_view reason) {
    auto outcome = lifecycle_.handle(event);
    // Observers hear this before the effects run: they see the new listener state while the
    // listener, link or session may still be as before. An event the machine ignores is notified
    // as well, although nothing else follows.
    notify(Property::lifecycle);
    if (!outcome) return false;
    // Logged before the effects, so the line precedes whatever the session logs as it ends. For an
    // event that ends no session the reason is not logged here.
    if (containsEffect(*outcome, ListenerEffect::endSession)) log(fmt::format("session ended: {}", reason));
    // The effects run in the order the machine lists them. The outcome is a local value, so an
    // effect that leads back into send() does not disturb this loop.
    for (auto effect : outcome->effects)
        perform(effect);
    healthLines();
    scheduleCableFallbackOffer();
    return true;
}

// Does not send the event itself but leaves it with keys_, to be run after the first read. The
// callback holds the hub as a bare pointer, which works because keys_ belongs to the hub, and
// stop() withdraws it.
void VeltoServer::start() {
    // With the paired phones read, so that the listener starts with their keys.
    keys_->afterFirstRead([this] {
        logIdentity();
        send(ListenerEvent::startRequested, "start requested");
    });
}

void VeltoServer::logIdentity() {
    // The exchange takes the lines out and leaves an empty list, and the one below sets isNew back
    // to false, so a later start repeats neither the lines nor the notice of a new identifier.
    for (const auto& line : std::exchange(identity_.lines, {}))
        log(line);
    if (!std::exchange(identity_.isNew, false)) return;
    if (pairedDevices_.empty())
        log(fmt::format("device identity: made a new identifier {}", DeviceIDText::encode(deviceID_)));
    else
        // The phones were paired against an identifier that is gone: each is refused until paired again.
        log(fmt::format("device identity: NO STORED IDENTIFIER - made a new one, {}; the {} paired device(s) "
                        "will be refused until they pair again",
                        DeviceIDText::encode(deviceID_), pairedDevices_.size()));
}

void VeltoServer::stop() {
    // Withdrawn first: a start still waiting for the keys would otherwise fire after the stop and
    // open the listener again.
    keys_->afterFirstRead(nullptr);
    admission_->quit();
    send(ListenerEvent::stopRequested, "the listener is stopping");
    // An open window's expiry would sleep on for up to two minutes, and the application's quit waits for
    // the hub's work: it ends here, with the listener it belonged to.
    pairing_->quit();
    settings_->savePending();
}

// Passes both events straight to the state machine. It does not use stop(), which also quits the
// admission and pairing parts, nor start(), which goes by way of the first key read and the
// identity lines.
void VeltoServer::restart() {
    send(ListenerEvent::stopRequested, "the listener is stopping");
    send(ListenerEvent::startRequested, "start requested");
}

std::string VeltoServer::inputAccessProblem() const {
    // The event source needs no check of its own, as create() refuses a poster without one.
    return poster_ ? poster_->eventSource()->accessProblem() : std::string();
}

std::string VeltoServer::inputAccessTitle() const {
    return poster_ ? poster_->eventSource()->accessTitle() : std::string();
}

bool VeltoServer::canRequestInputAccess() const {
    return poster_ && poster_->eventSource()->canRequestAccess();
}

void VeltoServer::requestInputAccess() {
    if (poster_) poster_->eventSource()->requestAccess();
}

// Reporting the failure already shown changes nothing and notifies nobody, since assign() compares
// first.
void VeltoServer::setFailure(std::optional<Failure> failure) {
    assign(failure_, std::move(failure), Property::failure);
}

// Clears just the failure of saving a pairing. Another one, such as a failed listener start, stays
// in the status, because readable keys say nothing about it.
void VeltoServer::clearFailedSave() {
    if (failure_ && failure_->doing == Failure::Doing::savingAPairing) setFailure(std::nullopt);
}

// Carries out one effect of the machine. The switch has no default, so a compiler that warns about
// unhandled enumerators points here when an effect is added.
void VeltoServer::perform(ListenerEffect effect) {
    switch (effect) {
    case ListenerEffect::startListening:
        presence_->startListener();
        // Read again meanwhile: a keychain repaired or changed since shows, and the listener follows it.
        keys_->reload();
        break;

    case ListenerEffect::stopListening:
        // Accepting ends before the listener is let go, so no new link enters half way through.
        // The cable's availability is forgotten after its watch has stopped, since a running watch
        // could set it again.
        presence_->stopAccepting();
        cable_->stopWatch();
        presence_->dropListener();
        cable_->forgetAvailability();
        stopBluetoothServer();
        presence_->stopPermissionPoll();
        break;

    case ListenerEffect::dropLink:
        admission_->dropLink();
        break;

    case ListenerEffect::releaseAllInput:
        // Always as the session ends.
        live_->releaseInput(true);
        break;

    case ListenerEffect::endSession:
        live_->end();
        break;

    case ListenerEffect::notifyServing:
        // A phone being served ends whatever failure was shown; as the status puts a failure
        // first, an old one would hide the session. The empty optional is written out because
        // std::nullopt would give assign() a second, conflicting type for T.
        assign(failure_, std::optional<Failure>(), Property::failure);
        log(fmt::format("serving {}", escapedPhoneText(live_->peerName().value_or(""))));
        break;

    // Nothing is left to do, as send() has already told the observers of the new state.
    case ListenerEffect::notifyIdle:
        break;
    }
}

// ---- Identity and log

IdempotencyKey VeltoServer::loadDeviceID(UserDefaults& defaults) {
    // Uses the settings alone, without an identity file, unlike the constructor, which passes on
    // the file from the ports. The lines and the new-identifier flag that load() returns are
    // dropped here.
    return DeviceIdentity::load(defaults, std::nullopt).id;
}

void VeltoServer::log(std::string_view line) {
    // Lines carry texts from outside (a phone's names, its path report, errors a peer caused).
    const std::string text = escapedForLog(line);
    // A given sink takes the place of the system logger, so a line goes to one of the two and
    // then, in either case, to the hub's own list.
    if (ports_.logSink)
        ports_.logSink->write(oslog_.subsystem(), oslog_.category(), text);
    else
        oslog_(text);
    log_.push_back(fmt::format("{}  {}", ports_.timeOfDay(), text));
    // With 500 lines kept, the next one makes 501: observers are told once with the new line in
    // place and again after the oldest has gone. An observer must not log in answer to this
    // property, as each line would notify it again without end.
    notify(Property::log);
    if (log_.size() > logCapacity) {
        while (log_.size() > logCapacity)
            log_.pop_front();
        notify(Property::log);
    }
}

// ---- The link preference

void VeltoServer::setLinkPreference(LinkPreference preference) {
    const auto& setting = PhoneSettings::linkPreferenceSetting();
    // Choosing the preference already in force ends here, with nothing saved, logged or pushed to
    // the phone.
    if (!settings_->assign(setting, preference)) return;
    // Has to come before the offer is scheduled at the end, so that a dismissal from an earlier
    // choice of the cable does not hold back this one.
    if (preference == LinkPreference::wired) cable_->clearDismissal();
    settings_->save(setting);
    log(fmt::format("path preference set to {}", velto::displayName(preference)));
    // This and the Bluetooth update read the preference back through their contexts, so the new
    // value must already be assigned.
    refreshAdvertisement();
    updateBluetoothServer();
    settings_->push(setting);
    scheduleCableFallbackOffer();
}

// ---- Sends and keys

asio::awaitable<void> VeltoServer::send(Payload surfaceMessage) {
    co_await surfaces_->send(std::move(surfaceMessage));
}

asio::awaitable<std::optional<SymmetricKey>> VeltoServer::bluetoothKey(IdempotencyKey phone) {
    // The known list always answers: found or absent.
    if (const auto peer = keys_->known()->peer(phone); peer.isFound()) {
        // A known phone whose stored key cannot be used is logged and then treated like an unknown
        // one: it gets the pairing key while a secret is pending, and none otherwise.
        if (peer->hasUsableKey()) co_return peer->key();
        log(peer->unusableKeyLine());
    }
    // The phone's identifier does not enter this key, so while a secret is pending the result is
    // the same for whichever phone asks.
    if (const auto& pending = pairing_->pendingSecret())
        co_return PairingKeys::derivePSK(*pending, deviceID_, IdempotencyKey::zero());
    co_return std::nullopt;
}

std::string localTimeOfDay() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder is the part below one second: 1700000000123 gives 123, and 7 is later padded
    // to "007". In C++ the remainder keeps the sign, so a clock set before 1970 could give -250,
    // which the last line turns into 750.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // localtime_r fills the caller's own structure, whereas localtime would use a static one
    // shared between threads.
    localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec,
                       millis < 0 ? millis + 1000 : millis);
}

} // namespace velto
