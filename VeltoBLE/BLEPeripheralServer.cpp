/*
 * Runs a GATT server on one strand: public calls and link closures post onto it, and radio reports
 * come in through a delegate that holds the server weakly. start() makes a manager, its powered-on
 * report publishes the service, and a successful add starts advertising. Subscriptions build a
 * session per central; with both channels subscribed it gets a raw link, yielded to nextLink().
 * Writes are routed to that link by central, and outbound bytes leave as notifications, reliable
 * senders being parked while the radio has no room. Ending a session finishes the link's inbound
 * side and wakes its parked senders.
 */
#include "VeltoBLE/BLEPeripheralServer.h"

#include "VeltoCore/runtime/TaskHandle.h"
#include "net/VeltoLog.h"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace velto {

namespace {

std::exception_ptr closedError() {
    return std::make_exception_ptr(TransportError::closed());
}

} // namespace

// What the current manager reports; a replaced manager's reports find no server behind them.
class BLEPeripheralServer::Reports final : public PeripheralRadioDelegate {
public:
    explicit Reports(std::weak_ptr<BLEPeripheralServer> server)
        : server_(std::move(server)) {}

    void radioStateChanged(RadioState state) override {
        if (auto s = server_.lock()) s->radioStateChanged(state);
    }
    void radioUnavailable(std::string reason) override {
        if (auto s = server_.lock()) s->radioUnavailable(reason);
    }
    void serviceAdded(std::optional<std::string> error) override {
        if (auto s = server_.lock()) s->serviceAdded(error);
    }
    void advertisingStarted(std::optional<std::string> error) override {
        if (auto s = server_.lock()) s->advertisingStarted(error);
    }
    void centralSubscribed(const GattCentral& central, const BLEUUID& characteristic) override {
        if (auto s = server_.lock()) s->centralSubscribed(central, characteristic);
    }
    void centralUnsubscribed(const GattCentral& central, const BLEUUID& characteristic) override {
        if (auto s = server_.lock()) s->centralUnsubscribed(central, characteristic);
    }
    void writesReceived(std::vector<GattWriteRequest> batch, GattWriteAnswer answer) override {
        if (auto s = server_.lock()) s->writesReceived(std::move(batch), std::move(answer));
    }
    void readyToUpdateSubscribers() override {
        if (auto s = server_.lock()) s->readyToUpdateSubscribers();
    }

private:
    // Weak because the server owns this object through reports_; a strong pointer would form a
    // cycle and the server would not be destroyed.
    std::weak_ptr<BLEPeripheralServer> server_;
};

// One central's state from its first subscription until it unsubscribes, is sent away or all
// sessions end. The object's address serves as its identity: a central that comes back gets a new
// object, so weak pointers kept by an older link no longer match.
struct BLEPeripheralServer::CentralSession {
    explicit CentralSession(GattCentral c)
        : central(std::move(c)) {}

    GattCentral central;
    std::set<BLEUUID> subscribed;
    // Null until both channels are subscribed; writes from the central are not delivered before
    // then.
    std::shared_ptr<BLERawLink> link;
    OutboundMailbox mailbox{mailboxCapacity};
    // Reliable senders waiting for room, by waiter number; each is resumed once and then steps again.
    std::map<uint64_t, StepWait> readyWaiters;
    // Sends the central away unless it subscribes to both channels in time.
    TaskHandle subscriptionWatch;

    // Empties the map before resuming, so a sender that parks again lands in the fresh map and not
    // in the one being walked. The value false tells notifyReliable() that bytes remain; its next
    // step goes on sending, or fails if the session has ended.
    void resumeWaiters() {
        auto waiters = std::exchange(readyWaiters, {});
        for (auto& [id, waiter] : waiters)
            waiter.succeed(false);
    }
};

// One reliable message on its way out, shared between the sending coroutine and its posted steps
// so that progress survives a wait. If the radio refuses at progress 40 of 50, the next step
// starts at byte 40.
struct BLEPeripheralServer::ReliableSend {
    std::weak_ptr<CentralSession> session;
    std::vector<uint8_t> bytes;
    // Bytes the radio has taken so far.
    std::size_t progress = 0;
};

// Starts one step as an asio operation: wraps the handler in a StepWait, attaches cancellation,
// then posts the step to the strand. The strong server pointer keeps the server alive while the
// step is queued.
struct BLEPeripheralServer::StepInitiation {
    std::shared_ptr<BLEPeripheralServer> server;
    std::shared_ptr<ReliableSend> send;

    template <typename Handler> void operator()(Handler&& handler) const {
        StepWait done(std::forward<Handler>(handler));
        // Taken on the caller's thread, possibly off the strand, hence the atomic counter. The
        // number lets cancelWaiter() find this one wait among several.
        const uint64_t id = server->nextWaiter_++;
        // The wait may be parked on the strand by then: the strand takes it out.
        done.onCancel([weak = std::weak_ptr<BLEPeripheralServer>(server), send = send, id] {
            auto s = weak.lock();
            if (!s) return;
            // Posted and not run in place, because the cancellation need not arrive on the strand
            // and readyWaiters belongs to it.
            asio::post(s->strand_, [s, send, id] { s->cancelWaiter(*send, id); });
        });
        auto step = [server = server, send = send, id, done = std::move(done)]() mutable {
            server->runReliableStep(*send, id, std::move(done));
        };
        asio::post(server->strand_, std::move(step));
    }
};

std::shared_ptr<BLEPeripheralServer> BLEPeripheralServer::make(BLEIdentity identity,
                                                               std::shared_ptr<PeripheralRadio> radio,
                                                               asio::any_io_executor executor,
                                                               std::shared_ptr<SleepClock> clock) {
    // Encoding comes first, so an identity that is too long throws before any server exists.
    auto value = identity.encoded();
    return std::make_shared<BLEPeripheralServer>(Token{}, std::move(identity), std::move(value),
                                                 std::move(radio), std::move(executor), std::move(clock));
}

// The manager is made later, on the strand after start(): weak_from_this() is still empty during
// construction, and the delegate needs it.
BLEPeripheralServer::BLEPeripheralServer(Token, BLEIdentity identity, std::vector<uint8_t> identityValue,
                                         std::shared_ptr<PeripheralRadio> radio,
                                         asio::any_io_executor executor, std::shared_ptr<SleepClock> clock)
    : identity_(std::move(identity))
    , identityValue_(std::move(identityValue))
    , radio_(std::move(radio))
    , strand_(asio::make_strand(std::move(executor)))
    , clock_(std::move(clock)) {}

BLEPeripheralServer::~BLEPeripheralServer() {
    // Nothing else holds the server now, so its state is ours to touch from here.
    if (manager_) manager_->detach();
    // Links handed out by nextLink() can outlive the server. Finishing their inbound side lets
    // receivers drain what arrived and then see the link closed instead of waiting forever.
    for (auto& [id, session] : sessions_) {
        endSession(*session);
    }
}

// ---- Start, stop, links

void BLEPeripheralServer::start() {
    asio::post(strand_, [self = shared_from_this()] {
        self->wantAdvertising_ = true;
        // Without a manager, publishing is left to the new manager's powered-on report. With one
        // kept by stop(), the service is published at once if the radio is on; otherwise the flag
        // alone records the wish and a later powered-on report acts on it.
        if (!self->manager_)
            self->makeManager();
        else if (self->manager_->state() == RadioState::poweredOn)
            self->publish();
    });
}

void BLEPeripheralServer::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        // Cleared so that a service-added or powered-on report still on its way does not start
        // advertising again.
        self->wantAdvertising_ = false;
        if (self->manager_) {
            self->manager_->stopAdvertising();
            self->manager_->removeAllServices();
        }
        self->endAllSessions();
    });
}

asio::awaitable<std::shared_ptr<Transport>> BLEPeripheralServer::nextLink() {
    // An empty result from the stream becomes a null transport for the caller.
    auto link = co_await links_.next();
    co_return link ? std::shared_ptr<Transport>(*link) : nullptr;
}

void BLEPeripheralServer::watchAvailability(
    std::function<void(std::optional<std::string> unavailable)> report) {
    // Set on the strand because the radio reports that call it run there. A new callback replaces
    // the earlier one.
    asio::post(strand_, [self = shared_from_this(), report = std::move(report)]() mutable {
        self->reportAvailability_ = std::move(report);
    });
}

// Gives a snapshot that does not follow later changes, or nullopt for a central without a session.
std::optional<BLEPeripheralServer::SessionView> BLEPeripheralServer::session(const CentralID& central) const {
    const auto it = sessions_.find(central);
    if (it == sessions_.end()) return std::nullopt;
    const auto& s = *it->second;
    return SessionView{s.subscribed, s.link != nullptr, s.mailbox, s.readyWaiters.size()};
}

// ---- The manager

void BLEPeripheralServer::makeManager() {
    // The manager gets the strand along with the delegate, so reports arrive there and their
    // handlers touch the server's state without a lock.
    reports_ = std::make_shared<Reports>(weak_from_this());
    manager_ = radio_->makeManager(reports_, strand_);
}

void BLEPeripheralServer::publish() {
    // Both start() and a powered-on report lead here, so the wish to advertise is checked again.
    // Advertising itself waits for serviceAdded().
    if (!manager_ || !wantAdvertising_) return;
    GattCharacteristicSpec identity{BLESpec::identityUUID(), GattProperty::read, GattPermission::readable,
                                    identityValue_};
    // The reliable channel takes writes that are answered, the unreliable one writes without
    // response; both send back by notification. Neither has a fixed value, unlike the identity,
    // whose bytes are set once here.
    GattCharacteristicSpec reliable{BLESpec::reliableUUID(), GattProperty::write | GattProperty::notify,
                                    GattPermission::writeable, std::nullopt};
    GattCharacteristicSpec unreliable{BLESpec::unreliableUUID(),
                                      GattProperty::writeWithoutResponse | GattProperty::notify,
                                      GattPermission::writeable, std::nullopt};
    // Kept for runReliableStep() and drain(), which send nothing while these are empty, that is,
    // before the first publish.
    reliableCharacteristic_ = reliable.uuid;
    unreliableCharacteristic_ = unreliable.uuid;
    GattServiceSpec service{BLESpec::serviceUUID(), true, {identity, reliable, unreliable}};
    // Removes what an earlier publish left on this manager, so that a second start() does not add
    // the service twice.
    manager_->removeAllServices();
    manager_->addService(std::move(service));
}

// Replaces the manager once the radio has come back. The sessions belong to the old manager, so
// they end first; the old one is then stopped and detached before its successor is made. After
// stop() there is nothing to restore and the manager stays.
void BLEPeripheralServer::rebuild() {
    if (!wantAdvertising_) return;
    endAllSessions();
    if (auto old = std::exchange(manager_, nullptr)) {
        old->stopAdvertising();
        old->removeAllServices();
        old->detach();
    }
    reports_.reset();
    // Reset so that the new manager's first powered-on report publishes; left true, it would
    // trigger another rebuild, and so on without end.
    hasBeenPoweredOn_ = false;
    makeManager();
}

void BLEPeripheralServer::radioStateChanged(RadioState state) {
    // A radio that is on, off or refused to us is one the platform can serve.
    if (unavailable_ && state != RadioState::unsupported && state != RadioState::unknown &&
        state != RadioState::resetting) {
        // Cleared with the report, so the recovery is announced once and later state changes find
        // nothing to withdraw.
        unavailable_.reset();
        if (reportAvailability_) reportAvailability_(std::nullopt);
    }
    switch (state) {
    case RadioState::unauthorized:
        VeltoLog::ble("peripheral: Bluetooth permission denied");
        break;
    case RadioState::poweredOff:
        VeltoLog::ble("peripheral: Bluetooth is off");
        break;
    case RadioState::poweredOn:
        // A manager's first powered-on report publishes and a further one rebuilds. The sequence
        // on, off, on thus gives a publish, then a rebuild, then a publish when the new manager
        // reports that it is on.
        if (!hasBeenPoweredOn_) {
            hasBeenPoweredOn_ = true;
            publish();
        } else {
            VeltoLog::ble("peripheral: radio returned - rebuilding the manager rather than resurrecting it");
            rebuild();
        }
        break;
    case RadioState::unknown:
    case RadioState::resetting:
    case RadioState::unsupported:
        break;
    }
}

void BLEPeripheralServer::radioUnavailable(const std::string& reason) {
    VeltoLog::ble(fmt::format("peripheral: Bluetooth LE unavailable - {}", reason));
    // Remembered so that radioStateChanged() knows there is an unavailability to withdraw.
    unavailable_ = reason;
    if (reportAvailability_) reportAvailability_(reason);
}

void BLEPeripheralServer::serviceAdded(const std::optional<std::string>& error) {
    if (error) {
        VeltoLog::ble(fmt::format("peripheral: could not publish the service: {}", *error));
        return;
    }
    // stop() may have run between publish() and this report; the service is then already withdrawn
    // and must not be advertised.
    if (!wantAdvertising_ || !manager_) return;
    manager_->startAdvertising(AdvertisementSpec{{BLESpec::serviceUUID()}, std::string(BLESpec::localName)});
}

void BLEPeripheralServer::advertisingStarted(const std::optional<std::string>& error) {
    if (error)
        VeltoLog::ble(fmt::format("peripheral: advertising failed: {}", *error));
    else
        VeltoLog::ble(fmt::format("peripheral: advertising as {}", identity_.name));
}

// ---- Sessions

void BLEPeripheralServer::endSession(CentralSession& session) {
    // Leaves sessions_ alone. Callers on the strand have already taken the session out of the map,
    // so a sender woken here finds in its next step that the session is no longer current and
    // fails as closed.
    session.subscriptionWatch.cancel();
    // Finishes the inbound side without marking the link ended. A later reliable send still
    // reaches the server's closure and fails there, while an unreliable one is dropped.
    if (session.link) session.link->finishInbound();
    session.resumeWaiters();
}

// The argument must not refer to the entry inside sessions_: the erase would destroy that pointer
// while it is still in use. Callers pass a local copy.
void BLEPeripheralServer::sendAway(const std::shared_ptr<CentralSession>& session) {
    sessions_.erase(session->central.identifier);
    endSession(*session);
    // Should the dismissal bring an unsubscribe report, centralUnsubscribed() finds no session and
    // returns.
    if (manager_) manager_->dismiss(session->central.identifier);
}

void BLEPeripheralServer::watchSubscriptions(const std::shared_ptr<CentralSession>& session) {
    // Server and session are held weakly, so a sleeping watch keeps neither alive; the clock is
    // held strongly because the sleep runs on it.
    auto watch = [weak = weak_from_this(), bound = std::weak_ptr<CentralSession>(session),
                  clock = clock_]() -> asio::awaitable<void> {
        co_await clock->sleepFor(subscriptionLimit);
        auto self = weak.lock();
        if (!self) co_return;
        auto current = self->current(bound);
        // During the sleep the session may have ended, been replaced by a newer one for the same
        // central, or got its link. In each case there is nobody to send away.
        if (!current || current->link) co_return;
        VeltoLog::ble("peripheral: a central did not subscribe to both channels in time - sending it away");
        // Ending the session cancels this very watch from inside, so nothing that awaits should
        // follow.
        self->sendAway(current);
    };
    session->subscriptionWatch =
        TaskHandle::spawn(strand_, "peripheral subscription watch", std::move(watch));
}

void BLEPeripheralServer::endAllSessions() {
    // Emptied first, so that anything running while a session ends sees it as gone and cannot
    // change the map being walked.
    auto sessions = std::exchange(sessions_, {});
    for (auto& [id, session] : sessions)
        endSession(*session);
}

// A weak pointer that still locks does not prove the session is in use, so the stored object is
// compared as well. If a central leaves and returns, its identifier maps to a new object, and the
// old link's pointer yields null even while something keeps the old session alive.
std::shared_ptr<BLEPeripheralServer::CentralSession>
BLEPeripheralServer::current(const std::weak_ptr<CentralSession>& weak) const {
    auto session = weak.lock();
    if (!session) return nullptr;
    const auto it = sessions_.find(session->central.identifier);
    return it != sessions_.end() && it->second == session ? session : nullptr;
}

// Collects subscriptions in either order and makes the link when the second channel arrives. A
// repeated subscription finds the link already set and yields no second one.
void BLEPeripheralServer::centralSubscribed(const GattCentral& central, const BLEUUID& characteristic) {
    auto& slot = sessions_[central.identifier];
    // The lookup creates a null entry for a new central, filled at once so that no null session
    // stays in the map. The time limit starts here, and a later subscription does not restart it.
    if (!slot) {
        slot = std::make_shared<CentralSession>(central);
        watchSubscriptions(slot);
    }
    auto session = slot;
    session->subscribed.insert(characteristic);
    if (session->link || !session->subscribed.contains(BLESpec::reliableUUID()) ||
        !session->subscribed.contains(BLESpec::unreliableUUID()))
        return;
    session->subscriptionWatch.cancel();
    session->link = makeLink(session);
    VeltoLog::ble("peripheral: a central subscribed to both channels");
    links_.yield(session->link);
}

void BLEPeripheralServer::centralUnsubscribed(const GattCentral& central, const BLEUUID& characteristic) {
    const auto it = sessions_.find(central.identifier);
    if (it == sessions_.end()) return;
    // This copy keeps the session alive after the erase, for endSession() below.
    auto session = it->second;
    session->subscribed.erase(characteristic);
    // Losing one channel ends the whole session, as a link needs both. A central that drops one
    // channel and subscribes to it again starts a new session with one of two, and gets no link
    // until it subscribes to the other as well.
    sessions_.erase(it);
    endSession(*session);
}

std::shared_ptr<BLERawLink> BLEPeripheralServer::makeLink(const std::shared_ptr<CentralSession>& session) {
    // Each closure holds the server weakly and the session that made the link: a link outliving its
    // central's session (the central left and came back) reaches nothing.
    std::weak_ptr<BLEPeripheralServer> weak = weak_from_this();
    std::weak_ptr<CentralSession> bound = session;
    BLERawLink::Plumbing plumbing;
    // Returns the awaitable of a static coroutine that takes its arguments by value, so the
    // running send does not depend on this closure's captures.
    plumbing.sendReliable = [weak, bound](std::vector<uint8_t> bytes) -> asio::awaitable<void> {
        return notifyReliable(weak, bound, std::move(bytes));
    };
    plumbing.sendUnreliable = [weak, bound](std::vector<uint8_t> bytes) {
        auto server = weak.lock();
        if (!server) return;
        // The strand runs handlers in the order they were posted, so one caller's datagrams keep
        // their order.
        asio::post(server->strand_, [server, bound, bytes = std::move(bytes)]() mutable {
            server->sendUnreliable(bound, std::move(bytes));
        });
    };
    // A close and an abort are handled alike here, so the flag is ignored.
    plumbing.end = [weak, bound](bool) {
        auto server = weak.lock();
        if (!server) return;
        asio::post(server->strand_, [server, bound] { server->endLink(bound); });
    };
    return std::make_shared<BLERawLink>(std::string(peerName), std::move(plumbing));
}

// ---- Writes

void BLEPeripheralServer::writesReceived(std::vector<GattWriteRequest> batch, GattWriteAnswer answer) {
    if (batch.empty()) return;
    // A reliable write that found a link sets chosen; any write outside the unreliable channel
    // sets expectsAnswer. One delivered reliable write beside an undelivered one therefore answers
    // success, a lone reliable write without a link gets unlikelyError, and a batch of unreliable
    // writes is dismissed.
    bool chosen = false;
    bool expectsAnswer = false;
    for (auto& request : batch) {
        const bool isReliable = request.characteristic == BLESpec::reliableUUID();
        const bool isUnreliable = request.characteristic == BLESpec::unreliableUUID();
        if (!isUnreliable) expectsAnswer = true;
        const auto it = sessions_.find(request.central.identifier);
        if (it == sessions_.end() || !it->second->link) continue;
        auto& link = *it->second->link;
        if (isReliable) {
            chosen = true;
            // A broken frame ends the link inside this call, but the resulting endLink() is
            // posted, so sessions_ does not change while the iterator is in use.
            if (request.value) link.receiveReliable(*request.value);
        } else if (isUnreliable) {
            if (request.value) link.receiveUnreliable(std::move(*request.value));
        }
    }
    // One answer covers the batch. A write that reached no link is refused rather than left waiting; writes
    // without response get none.
    if (chosen)
        answer.answer(ATTResult::success);
    else if (expectsAnswer)
        answer.answer(ATTResult::unlikelyError);
    else
        answer.dismiss();
}

// ---- Notifications

asio::awaitable<void> BLEPeripheralServer::notifyReliable(std::weak_ptr<BLEPeripheralServer> weak,
                                                          std::weak_ptr<CentralSession> session,
                                                          std::vector<uint8_t> bytes) {
    auto server = weak.lock();
    if (!server) co_return;
    auto send = std::make_shared<ReliableSend>(ReliableSend{std::move(session), std::move(bytes), 0});
    // Each turn runs one step on the strand. False means the step was parked and then woken, by
    // room or by the session's end; the next step finds out which. Failure and cancellation arrive
    // as exceptions and leave the loop.
    for (;;) {
        const bool finished = co_await server->reliableStep(send);
        if (finished) co_return;
    }
}

asio::awaitable<bool> BLEPeripheralServer::reliableStep(std::shared_ptr<ReliableSend> send) {
    return asio::async_initiate<const asio::use_awaitable_t<>, StepWait::Signature>(
        StepInitiation{shared_from_this(), std::move(send)}, asio::use_awaitable);
}

// Hands over chunks until the message is finished, the radio has no room or the send fails. Each
// path either completes the wait or parks it under its number, so the sender is not lost.
void BLEPeripheralServer::runReliableStep(ReliableSend& send, uint64_t waiterID, StepWait done) {
    auto session = current(send.session);
    // Checked again in each step, because the session may have ended while the sender was parked.
    if (!manager_ || !reliableCharacteristic_ || !session || !session->link) {
        done.fail(closedError());
        return;
    }
    // The floor of 20 also keeps the chunk above zero, without which the loop would not advance. A
    // reported length of 0 gives 20, and 50 bytes then go out as 20, 20 and 10; a reported 100 is
    // used as it is.
    const std::size_t chunk = std::max(session->central.maximumUpdateValueLength, minimumNotificationLength);
    const std::span<const uint8_t> all(send.bytes);
    while (send.progress < all.size()) {
        const std::size_t length = std::min(chunk, all.size() - send.progress);
        const auto outcome = manager_->updateValue(all.subspan(send.progress, length),
                                                   *reliableCharacteristic_, session->central.identifier);
        if (outcome == NotifyOutcome::failed) {
            done.fail(closedError());
            return;
        }
        // Progress stays put, so the refused chunk is offered again in the next step.
        if (outcome == NotifyOutcome::noRoom) break;
        send.progress += length;
    }
    if (send.progress == all.size()) {
        done.succeed(true);
        return;
    }
    // Parked in the same block that saw the refusal, so the radio's next readiness report cannot slip in
    // between and leave the sender waiting for a report that never comes.
    session->readyWaiters.emplace(waiterID, std::move(done));
}

void BLEPeripheralServer::cancelWaiter(const ReliableSend& send, uint64_t waiterID) {
    auto session = send.session.lock();
    if (!session) return;
    // A wait that was already resumed or completed is no longer in the map, and its late
    // cancellation does nothing.
    const auto it = session->readyWaiters.find(waiterID);
    if (it == session->readyWaiters.end()) return;
    // Taken out of the map before it fails, so no later readiness report can resume it a second
    // time.
    auto waiter = std::move(it->second);
    session->readyWaiters.erase(it);
    waiter.fail(cancellationError());
}

void BLEPeripheralServer::sendUnreliable(const std::weak_ptr<CentralSession>& weak,
                                         std::vector<uint8_t> bytes) {
    auto session = current(weak);
    if (!session) return;
    // Queued before draining, so a new datagram goes behind those still waiting for room.
    session->mailbox.push(std::move(bytes));
    drain(*session);
}

// Sends queued datagrams in order until the mailbox is empty or the radio has no room. With a
// limit of 100, a datagram of 120 bytes is discarded and the loop moves on to the next.
void BLEPeripheralServer::drain(CentralSession& session) {
    if (!manager_ || !unreliableCharacteristic_ || !session.link) return;
    const std::size_t limit = std::max(session.central.maximumUpdateValueLength, minimumNotificationLength);
    while (auto datagram = session.mailbox.popFirst()) {
        // Too long for one notification: dropped rather than split.
        if (datagram->size() > limit) continue;
        // One the radio cannot deliver is dropped, as an unreliable datagram may be.
        if (manager_->updateValue(*datagram, *unreliableCharacteristic_, session.central.identifier) ==
            NotifyOutcome::noRoom) {
            // Back to the front, so it is still first in line when readyToUpdateSubscribers()
            // drains again.
            session.mailbox.pushFront(std::move(*datagram));
            break;
        }
    }
}

void BLEPeripheralServer::readyToUpdateSubscribers() {
    // Keep the sessions alive while their waiters are resumed.
    std::vector<std::shared_ptr<CentralSession>> sessions;
    for (auto& [id, session] : sessions_)
        sessions.push_back(session);
    for (auto& session : sessions) {
        // Woken senders post their next step to the strand, so it runs after this loop, and the
        // waiting unreliable datagrams get the new room first. A sender that again finds no room
        // parks once more.
        session->resumeWaiters();
        drain(*session);
    }
}

void BLEPeripheralServer::endLink(const std::weak_ptr<CentralSession>& weak) {
    // A link whose session has ended or been replaced stops here, so its late close does not send
    // away a central that has since returned.
    auto session = current(weak);
    if (!session) return;
    // This side ended it: the seal failed, the phone was not admitted, or its session is over. The central
    // has no further use of the radio.
    VeltoLog::ble("peripheral: a link ended here - sending its central away");
    sendAway(session);
}

} // namespace velto
