/*
 * Starts the network listener with a key for each usable paired phone and one more for pairing,
 * advertises this computer, and hands arriving links to the context. A start goes from
 * startListener through runStart, which advertises and spawns the accept loop. Callbacks post to
 * the main executor and hold weak references, and late work compares the listener it was given
 * with listener_, so what belongs to a replaced listener is dropped. Beside this it tracks input
 * permission, access to the stored keys and whether the advertisement is really registered. All of
 * these meet in healthLines, which has to run after the state it reads has changed.
 */
#include "VeltoMacKit/hub/NetworkPresence.h"

#include "VeltoCore/link/Transport.h"
#include "VeltoCore/runtime/PeriodicSleep.h"
#include "VeltoMacKit/hub/PairedKeys.h"
#include "input/InputPermission.h"
#include "input/PointerPosting.h"
#include "net/VeltoAdvertisingListener.h"
#include "security/KeychainTrustStore.h"
#include "security/PairingKeys.h"
#include "security/TrustStore.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <stdexcept>

namespace velto {

namespace {

// Goes into the log line alone: the drain is started without being given a port, so changing this
// number does not move the drain.
constexpr uint16_t kLogDrainPort = 45998;

// The first case that holds decides the wording. The result is also compared with keptSaid_ to see
// whether anything changed, so the same state has to give the same text.
std::string keysLine(KeychainTrustStore& keychain) {
    if (keychain.keptApart())
        return fmt::format("keys: {} - the state folder given keeps them apart from the keyring, so they are "
                           "not encrypted",
                           keychain.holder());
    if (keychain.backend() == KeychainTrustStore::Backend::legacyFile)
        return fmt::format("keys: {} - no keyring service runs, so they are not encrypted",
                           keychain.holder());
    if (keychain.serviceAway())
        return fmt::format("keys: {} - its service is not running now; the phones it keeps wait for it",
                           keychain.holder());
    return fmt::format("keys: {}", keychain.holder());
}

// The health line that says where the keys are kept.
std::string keptLine(KeychainTrustStore& keychain) {
    // The cases are tested in the same order as in keysLine, so the health panel and the log name
    // the same state.
    if (keychain.keptApart()) return std::string(NetworkPresence::apartKeysLine);
    if (keychain.backend() == KeychainTrustStore::Backend::legacyFile)
        return std::string(NetworkPresence::unencryptedKeysLine);
    if (keychain.serviceAway())
        return fmt::format("Keys: in {}, whose service is not running", keychain.holder());
    return fmt::format("Keys: in {}", keychain.holder());
}

} // namespace

std::string NetworkPresence::unreadableKeysLine(std::string_view problem) {
    return fmt::format("{}{}", unreadableKeysPrefix, problem);
}

// Reduces keys to the control identities of their link keys. Being a set, the result ignores order
// and duplicates, so two lists can be compared for holding the same phones.
std::set<std::string> NetworkPresence::identities(const std::vector<SymmetricKey>& keys) {
    std::set<std::string> out;
    for (const auto& key : keys)
        out.insert(PairingKeys::linkKey(key).control.identity);
    return out;
}

// Tells whether the running listener was started with something other than what holds now. The
// comparison is with startedWith_, not held_: if the start had A and B and acceptKeysOf has added
// C since, the answer is still true. Without a listener it is false, though the problem and the
// health lines are brought up to date.
bool NetworkPresence::keysAccessChanged(const std::vector<PairedPeer>& peers) {
    // Read once and compared with the stored value before that is overwritten, so a problem that
    // stays the same is logged once and not at every call.
    auto problem = context_.keysProblem();
    // Before the first start the start itself says it.
    if (problem != keysProblem_ && listener_)
        context_.log(problem
                         ? fmt::format("keys UNREADABLE: {}", *problem)
                         : fmt::format("keys: {} can be read again", PairedKeys::holderOf(*keychainStore())));
    keysProblem_ = std::move(problem);
    // A keyring service that came or left after the start changes where the keys are kept: said once.
    if (auto keychain = dynamic_cast<KeychainTrustStore*>(keychainStore()); keychain && listener_)
        if (auto line = keysLine(*keychain); line != keptSaid_) {
            context_.log(line);
            keptSaid_ = std::move(line);
        }
    // Comes before the listener check, so the panel follows a change of the keys while nothing is
    // listening too.
    healthLines();
    if (!listener_) return false;
    std::vector<SymmetricKey> keys;
    for (const auto& peer : peers)
        if (peer.hasUsableKey()) keys.push_back(peer.key());
    // For the withheld state only its presence counts: going from one reason to another is no
    // change, while gaining or losing a reason is.
    return identities(keys) != startedWith_ ||
           startedWithheld_.has_value() != context_.keysWithheld().has_value();
}

// Gives the running listener the keys it does not hold yet, without a restart. It only adds: the
// key of a phone that is no longer among the peers stays with the listener.
void NetworkPresence::acceptKeysOf(const std::vector<PairedPeer>& peers) {
    if (!listener_) return;
    std::vector<LinkKey> fresh;
    for (const auto& peer : peers) {
        if (!peer.hasUsableKey()) continue;
        auto key = PairingKeys::linkKey(peer.key());
        // The insert both tests and records. With A held and peers A, B and B again, B goes into
        // fresh once and A not at all. The identity is copied into the set before the key is moved
        // away.
        if (held_.insert(key.control.identity).second) fresh.push_back(std::move(key));
    }
    if (!fresh.empty()) listener_->acceptKeys(fresh);
}

// permissionGranted_ is read through the member ports_, since the parameter has been moved from by
// then; ports_ must therefore stay declared before it in the class.
NetworkPresence::NetworkPresence(Context& context, HubTasks tasks, Ports ports)
    : context_(context)
    , tasks_(std::move(tasks))
    , ports_(std::move(ports))
    , permissionGranted_(InputPermission::isGranted(*ports_.poster->eventSource())) {}

NetworkPresence::~NetworkPresence() {
    // The event source is shared and can outlive this object, so the observer is taken back if one
    // was set.
    if (watchingInputAccess_) ports_.poster->eventSource()->setAccessObserver(nullptr);
}

// ---- Listener start

void NetworkPresence::startListener() {
    // listener_ is set before the asynchronous start begins, so a second call while the first is
    // still starting returns here as well.
    if (listener_) return;
    context_.setFailure(std::nullopt);
    assign(permissionGranted_, InputPermission::isGranted(*ports_.poster->eventSource()),
           HubProperty::permissionGranted);
    // Needs the permission assigned just above: the poll is not started when it is already
    // granted.
    startPermissionPoll();
    watchInputAccess();

    if (ports_.logDrain) ports_.logDrain->start();
    context_.listenerBuilding();
    // The file is named only where the lines go; otherwise why they go nowhere.
    if (ports_.logDrain) {
        if (const auto problem = ports_.logDrain->problem())
            context_.log("log drain: " + *problem);
        else
            context_.log(
                fmt::format("log drain: udp {} \u2192 {}", kLogDrainPort, ports_.logDrain->logFileText()));
    }

    std::vector<SymmetricKey> keys;
    for (const auto& peer : ports_.store->allPeers()) {
        if (peer.hasUsableKey())
            keys.push_back(peer.key());
        else
            context_.log(peer.unusableKeyLine());
    }
    // Taken before the pairing key is added below, so that key does not make keysAccessChanged see
    // a difference from the paired phones. held_ begins as the same set and then grows through
    // acceptKeysOf.
    startedWith_ = identities(keys);
    held_ = startedWith_;
    // Kept as it was at the start: it decides how the listener is built below, and
    // keysAccessChanged later compares the current state with it.
    startedWithheld_ = context_.keysWithheld();
    keysProblem_ = context_.keysProblem();
    if (auto keychain = dynamic_cast<KeychainTrustStore*>(keychainStore())) {
        keptSaid_ = keysLine(*keychain);
        context_.log(keptSaid_);
    }
    // Otherwise it would read as having no paired phones, and the next pairing would fail to save.
    if (keysProblem_) context_.log(fmt::format("keys UNREADABLE: {}", *keysProblem_));
    // The order matters: while the keys are unknown a count would mislead, and a reading problem
    // is named before a withheld phone, so the withheld line appears only when there is no
    // problem.
    if (!context_.keysKnown())
        context_.log("starting without the paired phones - they cannot be read yet");
    else if (keysProblem_ && context_.keysPartial())
        context_.log(
            fmt::format("starting with {} paired device(s) - the others cannot be read now", keys.size()));
    else if (keysProblem_)
        context_.log(fmt::format("starting with {} paired device(s) as last read - they cannot be read now",
                                 keys.size()));
    else if (startedWithheld_)
        context_.log(
            fmt::format("starting with {} paired device(s) - a phone not among them is not told it is "
                        "unpaired, since {}",
                        keys.size(), *startedWithheld_));
    else
        context_.log(fmt::format("starting with {} paired device(s)", keys.size()));

    // Added after the count was logged: a start that logs 2 paired devices gives the listener 3
    // keys.
    const auto secret = context_.renewPendingSecret();
    keys.push_back(PairingKeys::derivePSK(secret, ports_.deviceID, IdempotencyKey::zero()));

    std::vector<LinkKey> linkKeys;
    linkKeys.reserve(keys.size());
    for (const auto& key : keys)
        linkKeys.push_back(PairingKeys::linkKey(key));

    TurnedAwayObserver turnedAway;
    // Without withheld phones the observer stays null, so linkTurnedAway is reached only from a
    // listener built while some were withheld. The callback itself touches no state; it posts, and
    // the weak reference is locked on the main executor.
    if (startedWithheld_)
        turnedAway = std::make_shared<const std::function<void()>>(
            [weak = weakPart(context_.owner(), this), executor = tasks_.mainExecutor()] {
                asio::post(executor, [weak] {
                    if (auto self = weak.lock()) self->linkTurnedAway();
                });
            });
    // A wrong pairing code keys the link with a key nobody holds, so its handshake fails before any pairing
    // request is heard: said here while a pairing window is open, where it is that code.
    const auto unknownKey = std::make_shared<const std::function<void()>>(
        [weak = weakPart(context_.owner(), this), executor = tasks_.mainExecutor()] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->linkWithUnknownKey();
            });
        });
    std::shared_ptr<VeltoAdvertisingListener> listener;
    try {
        listener = ports_.makeListener(
            BindScope::network(std::move(linkKeys), startedWithheld_.has_value(), turnedAway, unknownKey),
            true);
        // An empty result takes the same way out as an exception: failStart reports it and
        // listener_ stays empty, so a later call can try again.
        if (!listener) throw std::runtime_error("the listener factory gave no listener");
    } catch (...) {
        failStart(std::current_exception(), "the listener could not be built", "failed to start: ");
        return;
    }

    const bool experimenting = ports_.experiment && ports_.experiment->isActive();
    listener->setExperimentHost(experimenting ? ports_.experiment->lanIPv4() : std::nullopt);

    context_.listenerBuilt(*listener);

    listener_ = listener;

    // The listener keeps this callback, so it is captured weakly; a strong capture would make the
    // listener own itself. It is passed along so that a report posted by a replaced listener can
    // be told from one of the current listener.
    listener->setAdvertisementRegistrationChanged(
        [weak = weakPart(context_.owner(), this),
         weakListener = std::weak_ptr<VeltoAdvertisingListener>(listener),
         executor = tasks_.mainExecutor()](bool registered) {
            asio::post(executor, [weak, weakListener, registered] {
                auto self = weak.lock();
                auto listener = weakListener.lock();
                if (self && listener) self->noteAdvertisementRegistration(registered, listener);
            });
        });

    context_.scheduleCableFallbackOffer();
    tasks_.spawn("listener start",
                 [owner = context_.owner(), self = this, listener]() -> asio::awaitable<void> {
                     co_await runStart(owner, self, listener);
                 });
}

// The failure is recorded before the event goes out, so whatever reacts to listenerFailed already
// finds it.
void NetworkPresence::failStart(const std::exception_ptr& error, std::string_view reason,
                                std::string_view logPrefix) {
    context_.setFailure(HubFailure::of(HubFailure::Doing::startingTheListener, error));
    context_.send(ListenerEvent::listenerFailed, reason);
    context_.log(fmt::format("{}{}", logPrefix, describeError(error)));
}

// `owner` keeps the object behind `self` alive for the whole coroutine, which is what lets the raw
// pointer be used after each await.
asio::awaitable<void> NetworkPresence::runStart(std::shared_ptr<void> owner, NetworkPresence* self,
                                                std::shared_ptr<VeltoAdvertisingListener> listener) {
    std::exception_ptr error;
    try {
        co_await listener->start();
    } catch (...) {
        // Held back until the check below, since the failure of a listener that has been replaced
        // must not be reported as the current one's.
        error = std::current_exception();
    }
    // A stop or restart while it was starting has replaced or dropped it: the new listener is not ours to
    // touch.
    if (self->listener_ != listener) co_return;
    if (error) {
        self->failStart(error, "the listener could not start", "could not start listening: ");
        co_return;
    }

    auto& context = self->context_;
    // Computed once, so the log line below describes what was advertised.
    const auto availability = self->readyOrNotAccepting();
    // Comes before advertising, because a registration report is ignored until
    // advertisementExpected_ is set.
    self->watchAdvertisement(listener);
    listener->advertise(self->ports_.displayName, self->ports_.deviceID, availability,
                        context.linkPreference());
    if (availability == MacAvailability::ready)
        context.log(fmt::format("listening on {} as {}", listener->controlPort(), self->ports_.displayName));
    else if (!context.keysKnown())
        // Phones may be paired, only locked away: nobody is asked to pair one.
        context.log(fmt::format("listening on {}, not accepting until the paired phones can be read",
                                listener->controlPort()));
    else
        context.log(
            fmt::format("listening on {}, not accepting - pair a device to enable", listener->controlPort()));
    self->healthLines();
    self->acceptTask_ = self->tasks_.spawn("accept loop", [owner, self, listener]() -> asio::awaitable<void> {
        co_await acceptLinks(owner, self, listener);
    });
    context.listenerStarted();
}

// Ends the watch and the accept loop but leaves listener_ in place; stopping the listener itself
// is dropListener's step.
void NetworkPresence::stopAccepting() {
    stopWatchingAdvertisement();
    cancelTask(acceptTask_);
}

void NetworkPresence::dropListener() {
    if (auto listener = listener_) {
        listener->stop();
        listener_.reset();
    }
    // The pause belonged to the dropped listener. Left set, it would keep the next one from being
    // watched and make refreshAdvertisement return early.
    advertisingPaused_ = false;
}

// ---- Input permission

void NetworkPresence::startPermissionPoll() {
    // One poll at a time, and none while the permission is there.
    if (permissionGranted_ || permissionPoll_) return;
    auto poll = tasks_.spawn(
        "permission poll",
        [weak = weakPart(context_.owner(), this), clock = ports_.sleepClock]() -> asio::awaitable<void> {
            PeriodicSleep every(*clock, permissionPollInterval, PeriodicSleep::OnCancel::endLoop);
            for (;;) {
                const bool turn = co_await every.next(); // a named local: see DESIGN §8 on g++ 12
                if (!turn) co_return;
                // Locked anew each turn and released at its end, so a waiting poll does not keep
                // the hub alive.
                auto self = weak.lock();
                if (!self || self->checkPermission()) co_return;
            }
        });
    permissionPoll_ = std::move(poll);
}

bool NetworkPresence::checkPermission() {
    if (!InputPermission::isGranted(*ports_.poster->eventSource())) return false;
    assign(permissionGranted_, true, HubProperty::permissionGranted);
    // The handle is dropped here, while inputAccessChanged cancels the task: the caller here is
    // the poll itself, which ends by returning on true.
    permissionPoll_ = std::nullopt;
    context_.log("Accessibility granted");
    healthLines();
    return true;
}

// Set once and kept across listener restarts; the destructor takes it back.
void NetworkPresence::watchInputAccess() {
    if (watchingInputAccess_) return;
    watchingInputAccess_ = true;
    ports_.poster->eventSource()->setAccessObserver(
        [weak = weakPart(context_.owner(), this), executor = tasks_.mainExecutor()] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->inputAccessChanged();
            });
        });
}

void NetworkPresence::inputAccessChanged() {
    const auto& injector = *ports_.poster->eventSource();
    const bool granted = InputPermission::isGranted(injector);
    if (granted && !permissionGranted_) {
        // The observer was quicker than the poll, which now has nothing left to wait for.
        cancelTask(permissionPoll_);
        assign(permissionGranted_, true, HubProperty::permissionGranted);
        context_.log("Accessibility granted");
        healthLines();
        return;
    }
    if (!granted && permissionGranted_) {
        // Comes before inputLost and the poll: inputLost finds the new state, and
        // startPermissionPoll would return at once while the flag was still true.
        assign(permissionGranted_, false, HubProperty::permissionGranted);
        context_.log("Accessibility lost - " + injector.accessProblem());
        context_.inputLost();
        healthLines();
        // Without a listener no poll is needed, since startListener reads the permission again and
        // starts one itself.
        if (listener_) startPermissionPoll();
        return;
    }
    // Still missing, for another reason the panel names.
    context_.notify(HubProperty::permissionGranted);
}

// ---- Links turned away

void NetworkPresence::linkWithUnknownKey() {
    if (!context_.showsPairing()) return;
    context_.log(
        "pairing: a link failed its handshake - the code it was keyed with did not match the one shown; "
        "the code shown still works until it is used or expires");
}

void NetworkPresence::linkTurnedAway() {
    // Runs for every such link, ahead of the limit on log lines below, so a link left out of the
    // log still counts here.
    if (context_.keysKnown()) context_.turnedAwayWhileWithheld();
    // A phone tries again and again while the keyring stays locked: said once in a while, not at every try.
    const auto now = ports_.sleepClock->now();
    // Links held back do not move turnedAwaySaid_, so steady retries cannot put the next line off
    // for good. After a logged link, three more within the interval raise the count to 3, and the
    // first one at or past the interval logs "(3 more since the last such line)".
    if (turnedAwaySaid_ && now < turnedAwaySaid_->advanced(turnedAwayLineInterval)) {
        ++turnedAwayUnsaid_;
        return;
    }
    turnedAwaySaid_ = now;
    const int more = std::exchange(turnedAwayUnsaid_, 0);
    const std::string since = more ? fmt::format(" ({} more since the last such line)", more) : "";
    if (context_.keysKnown())
        context_.log(
            fmt::format("turned away a link - {}, so it may be a paired phone's; it is let in once that "
                        "phone can be read{}",
                        startedWithheld_.value_or("a paired phone cannot be read"), since));
    else
        context_.log(
            fmt::format("turned away a link - the paired phones cannot be read yet, so it may be one of "
                        "theirs; it is let in once they can be read{}",
                        since));
}

// ---- Advertisement watch

void NetworkPresence::watchAdvertisement(const std::shared_ptr<VeltoAdvertisingListener>& of) {
    // A listener that is not the current one, or a pause, ends the watch instead of starting one.
    if (of != listener_ || advertisingPaused_) {
        stopWatchingAdvertisement();
        return;
    }
    // A watch already begun keeps its timer, so repeated refreshes cannot push the end of the
    // grace period further away.
    if (advertisementExpected_) return;
    advertisementExpected_ = true;
    cancelTask(advertisementGraceTimer_);
    // Clears the flag but not blockedSaid_, which is how a later registration still knows that a
    // blocked line was logged.
    assign(localNetworkBlocked_, false, HubProperty::localNetworkBlocked);

    auto grace = tasks_.spawn(
        "advertisement grace",
        [weak = weakPart(context_.owner(), this), weakListener = std::weak_ptr<VeltoAdvertisingListener>(of),
         clock = ports_.sleepClock, grace = advertisementGrace]() -> asio::awaitable<void> {
            const auto started = clock->now();
            if (!co_await sleepQuietly(*clock, started.advanced(grace))) co_return;
            // A cancel can come after the sleep has run out. Without this check the old timer
            // would clear the handle of the timer that replaced it.
            if (co_await cancelledNow()) co_return;
            auto self = weak.lock();
            auto listener = weakListener.lock();
            if (!self || !listener) co_return;
            self->advertisementGraceTimer_ = std::nullopt;
            self->checkAdvertisement(listener, started.durationTo(clock->now()));
        });
    advertisementGraceTimer_ = std::move(grace);
}

void NetworkPresence::checkAdvertisement(const std::shared_ptr<VeltoAdvertisingListener>& of,
                                         Duration elapsed) {
    // Everything is checked again, because the listener, the pause or the registration may have
    // changed during the wait. Elapsed time shorter than the grace period reports nothing.
    if (of != listener_ || !advertisementExpected_ || advertisingPaused_ || of->advertisementRegistered() ||
        elapsed < advertisementGrace)
        return;
    if (localNetworkBlocked_) return;
    assign(localNetworkBlocked_, true, HubProperty::localNetworkBlocked);
    // Said once until the advertisement is seen registered: a watch begun again (a pause ended, a new
    // listener) that finds it still missing has nothing new to say.
    if (const std::string line = blockedLine(); line != blockedSaid_) {
        context_.log(line);
        blockedSaid_ = line;
    }
    healthLines();
}

// The wording depends on whether a registration was seen and then lost. Since the whole line is
// compared with blockedSaid_, a change from one wording to the other is logged again.
std::string NetworkPresence::blockedLine() const {
    return registrationLost_
               ? "Local Network advertisement lost - this computer is invisible to phones until it is "
                 "registered again"
               : "Local Network BLOCKED - this computer is invisible to phones";
}

void NetworkPresence::noteAdvertisementRegistration(bool registered,
                                                    const std::shared_ptr<VeltoAdvertisingListener>& of) {
    if (of != listener_ || !advertisementExpected_) return;
    if (!registered) {
        // Registered once and gone since (the service daemon or the system bus went): watched again as a
        // new advertisement is, so that it is said when it stays away.
        if (advertisingPaused_ || localNetworkBlocked_) return;
        // Set before the new watch, so that its line speaks of a lost advertisement.
        // advertisementExpected_ is cleared next because watchAdvertisement returns early while it
        // is set.
        registrationLost_ = true;
        advertisementExpected_ = false;
        watchAdvertisement(of);
        return;
    }
    cancelTask(advertisementGraceTimer_);
    registrationLost_ = false;
    // Read before the text is cleared. A watch begun again has already reset localNetworkBlocked_,
    // so this is what still gets the recovery logged after a blocked line.
    const bool said = !blockedSaid_.empty();
    blockedSaid_.clear();
    if (localNetworkBlocked_ || said) {
        assign(localNetworkBlocked_, false, HubProperty::localNetworkBlocked);
        context_.log("Local Network advertisement registered - this computer is visible again");
        healthLines();
    }
}

// Leaves blockedSaid_ and registrationLost_ as they are, so a later watch that finds the same
// trouble stays quiet in the log.
void NetworkPresence::stopWatchingAdvertisement() {
    advertisementExpected_ = false;
    cancelTask(advertisementGraceTimer_);
    if (localNetworkBlocked_) {
        assign(localNetworkBlocked_, false, HubProperty::localNetworkBlocked);
        healthLines();
    }
}

// ---- Health

void NetworkPresence::healthLines() {
    // Built from scratch at each call. With a listener, a keychain store and no reading problem
    // there are five lines: permission, advertisement, keys, paired count and port. Another kind
    // of store leaves out the keys line, and without a listener an unblocked network gets no
    // advertisement line.
    std::vector<std::string> lines;
    lines.emplace_back(permissionGranted_ ? "Accessibility granted"
                                          : "Accessibility MISSING - the cursor cannot move");
    if (localNetworkBlocked_)
        lines.push_back(blockedLine());
    else if (listener_)
        lines.emplace_back(advertisingPaused_ ? "Local Network advertising paused for the active session"
                                              : "Advertising on the local network");
    if (auto keychain = dynamic_cast<KeychainTrustStore*>(keychainStore()))
        lines.push_back(keptLine(*keychain));
    if (keysProblem_) lines.push_back(unreadableKeysLine(*keysProblem_));
    lines.push_back(fmt::format("{} paired device(s)", context_.pairedDeviceCount()));
    lines.push_back(listener_ ? fmt::format("Reachable on the network, port {}", listener_->controlPort())
                              : std::string("Not listening"));
    assign(health_, std::move(lines), HubProperty::health);
}

// ---- Accepting links

asio::awaitable<void> NetworkPresence::acceptLinks(std::shared_ptr<void> owner, NetworkPresence* self,
                                                   std::shared_ptr<VeltoAdvertisingListener> listener) {
    for (;;) {
        auto link = co_await listener->nextLink();
        // An empty link means the listener has no more to give, and the loop ends.
        if (!link) co_return;
        self->context_.log("peer connected - awaiting identity");
        self->context_.admit(std::move(link));
        // Checked after the link is handed over, so one already received when the cancel comes is
        // admitted and not dropped.
        if (co_await cancelledNow()) co_return;
    }
}

// ---- Advertising

MacAvailability NetworkPresence::readyOrNotAccepting() const {
    // Until the paired phones are known none of them could be admitted.
    if (!context_.keysKnown()) return MacAvailability::notAccepting;
    return ports_.store->allPeers().empty() ? MacAvailability::notAccepting : MacAvailability::ready;
}

void NetworkPresence::refreshAdvertisement() {
    if (!listener_ || advertisingPaused_) return;
    // An open pairing window takes precedence over both other states, even when no phone is paired
    // yet.
    const auto availability = context_.showsPairing() ? MacAvailability::pairing : readyOrNotAccepting();
    auto listener = listener_;
    watchAdvertisement(listener);
    listener->advertise(ports_.displayName, ports_.deviceID, availability, context_.linkPreference());
}

// Advertises on the current listener without touching the watch or looking for a pairing window.
// While paused the result is empty; without a listener the availability is still returned, though
// nothing was advertised.
std::optional<MacAvailability> NetworkPresence::advertiseInPlace() {
    const auto availability = readyOrNotAccepting();
    if (advertisingPaused_) return std::nullopt;
    if (listener_)
        listener_->advertise(ports_.displayName, ports_.deviceID, availability, context_.linkPreference());
    return availability;
}

void NetworkPresence::updateAdvertising(const LinkPath& path) {
    if (!listener_) return;
    const bool pause = path.medium == LinkMedium::wifi || path.medium == LinkMedium::wiredEthernet ||
                       path.medium == LinkMedium::cellular;
    // Path updates that leave the pause as it is stop here, so a move from Wi-Fi to Ethernet
    // neither logs nor advertises again.
    if (pause == advertisingPaused_) return;
    // Stored before the branches, because refreshAdvertisement does nothing while the flag is set.
    advertisingPaused_ = pause;
    if (pause) {
        // The watch ends before the advertisement is withdrawn, so a report that it is gone is not
        // taken for a loss.
        stopWatchingAdvertisement();
        listener_->stopAdvertising();
        context_.log(fmt::format(
            "advertising paused - this computer is serving over {}; the radio owes the session its quiet",
            velto::displayName(path.medium)));
    } else {
        refreshAdvertisement();
        context_.log("advertising restored - the session is on peer-to-peer");
    }
    healthLines();
}

void NetworkPresence::resumeAdvertising() {
    if (!advertisingPaused_) return;
    // Cleared first, since refreshAdvertisement returns early during a pause. It also begins a new
    // watch with a fresh grace period.
    advertisingPaused_ = false;
    refreshAdvertisement();
}

} // namespace velto
