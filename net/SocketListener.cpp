/*
 * Accepts the two channels of a link separately and joins them by nonce into finished transports.
 * A control connection is sent a fresh nonce with the stream port, a stream connection is read for
 * the nonce it announces, and whichever half comes second gets the pair back from `pending_`.
 * buildLink() turns that pair into a transport and queues it in `links_`. The order of calls is
 * make(), start(), then advertise(), because the advertised port is filled in by start(). `mutex_`
 * guards the flags, hosts, ports and the map of unannounced streams; `stopped_` decides whether a
 * new link is queued or aborted.
 */
#include "net/SocketListener.h"

#include "VeltoCore/runtime/Quietly.h"
#include "net/LinkHandshake.h"
#include "net/NetError.h"
#include "net/NetworkStrand.h"
#include "net/StreamFramer.h"
#include "net/VeltoLog.h"
#include "net/VeltoService.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <openssl/rand.h>

namespace velto {

SocketListener::SocketListener(asio::any_io_executor strand, BindScope scope, SleepClock& clock,
                               std::unique_ptr<ServiceAdvertiser> advertiser, bool ipv4Only)
    : strand_(std::move(strand))
    , pending_(clock)
    , scope_(std::move(scope))
    , advertiser_(std::move(advertiser))
    , ipv4Only_(ipv4Only)
    , clock_(clock) {}

std::shared_ptr<SocketListener> SocketListener::make(asio::any_io_executor executor, uint16_t port,
                                                     BindScope scope, bool allowPeerToPeer, SleepClock& clock,
                                                     std::unique_ptr<ServiceAdvertiser> advertiser,
                                                     std::optional<std::string> bindHost) {
    const ListenerBinding binding = ListenerBinding::forScope(scope, allowPeerToPeer);
    const std::string host = bindHost.value_or(binding.host);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) throw NetError::listenerFailed(ec.message());

    const asio::any_io_executor strand = makeNetworkStrand(executor);
    std::shared_ptr<SocketListener> self(
        new SocketListener(strand, std::move(scope), clock, std::move(advertiser), address.is_v4()));
    // Both channels are bound before anything is accepted, so every handshake carries the real stream port.
    self->controlListener_ = ControlListener::make(strand, {address, port}, binding.control);
    // Port 0 lets the system pick a free port. The handshake tells the peer which one, so only the
    // control port has to be known beforehand.
    self->streamListener_ = StreamListener::make(strand, {address, 0}, binding.stream);

    if (self->advertiser_) {
        // The listener owns the advertiser, which holds this callback; a strong pointer in it
        // would be a cycle, and neither would ever be freed.
        std::weak_ptr<SocketListener> weak = self;
        self->advertiser_->setRegistrationChanged([weak](bool registered) {
            const auto listener = weak.lock();
            if (!listener) return;
            std::function<void(bool)> callback;
            {
                std::lock_guard lock(listener->mutex_);
                listener->registered_ = registered;
                callback = listener->registrationChanged_;
            }
            // Runs after the lock is released: a callback that asks advertisementRegistered()
            // takes the same non-recursive mutex and would otherwise deadlock.
            if (callback) callback(registered);
        });
    }
    return self;
}

SocketListener::~SocketListener() {
    expiry_.cancel();
    // Either pointer may still be null, because a bind that throws in make() destroys the
    // half-built listener. No lock is needed here: the last reference is gone.
    if (controlListener_) controlListener_->stop();
    if (streamListener_) streamListener_->stop();
    links_.finish();
    // A stream that never announces would otherwise keep its read waiting with nobody left to pair it.
    for (auto& [id, waiting] : announcing_)
        if (auto c = waiting.connection.lock()) c->forceCancel();
}

// A null result means that `links_` has ended and no further link will come.
asio::awaitable<std::shared_ptr<Transport>> SocketListener::nextLink() {
    auto link = co_await links_.next();
    co_return link ? std::shared_ptr<Transport>(std::move(*link)) : nullptr;
}

std::optional<std::string> SocketListener::experimentHost() const {
    std::lock_guard lock(mutex_);
    return experimentHost_;
}
// Only stores the value. advertise() copies it into the text record, so a change shows after the
// next advertise(), as with the wired host.
void SocketListener::setExperimentHost(std::optional<std::string> host) {
    std::lock_guard lock(mutex_);
    experimentHost_ = std::move(host);
}
std::optional<std::string> SocketListener::wiredHost() const {
    std::lock_guard lock(mutex_);
    return wiredHost_;
}
void SocketListener::setWiredHost(std::optional<std::string> host) {
    std::lock_guard lock(mutex_);
    wiredHost_ = std::move(host);
}
// 0 until start() has run; boundControlPort() gives the number earlier.
uint16_t SocketListener::controlPort() const {
    std::lock_guard lock(mutex_);
    return controlPort_;
}
// Takes no lock because make() sets `controlListener_` once and nothing replaces it afterwards.
uint16_t SocketListener::boundControlPort() const {
    return controlListener_->port();
}
uint16_t SocketListener::streamPort() const {
    std::lock_guard lock(mutex_);
    return streamPort_;
}
bool SocketListener::advertisementRegistered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}
// The present state is not replayed to a new callback; it hears of later changes only. A caller
// that needs the state now asks advertisementRegistered().
void SocketListener::setAdvertisementRegistrationChanged(std::function<void(bool)> callback) {
    std::lock_guard lock(mutex_);
    registrationChanged_ = std::move(callback);
}

asio::awaitable<void> SocketListener::start() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) throw NetError::listenerFailed("the listener was stopped");
        // Test and set happen under one lock, so of two concurrent calls one goes on and the other
        // returns without starting a second expiry task.
        if (started_) co_return;
        started_ = true;
        controlPort_ = controlListener_->port();
        streamPort_ = streamListener_->port();
    }
    std::weak_ptr<SocketListener> weak = weak_from_this();
    controlListener_->start([weak](std::shared_ptr<ControlConnection> connection) {
        if (const auto self = weak.lock()) self->acceptControl(std::move(connection));
    });
    streamListener_->start([weak](std::shared_ptr<StreamConnection> connection) {
        if (const auto self = weak.lock()) self->acceptStream(std::move(connection));
    });
    // Spawned outside the lock: the task may take its first turn at once.
    auto expiry =
        TaskHandle::spawn(strand_, "half-open expiry", expireHalfOpen(weak, clock_), VeltoLog::listener);
    // stop() may run between the first locked block and this one. It then cancelled an `expiry_`
    // that did not hold the new task yet, so the task has to be cancelled here. If stop() comes
    // later, it finds the stored handle itself.
    bool stopped = false;
    {
        std::lock_guard lock(mutex_);
        stopped = stopped_;
        expiry_ = expiry;
    }
    if (stopped) expiry.cancel();
    co_return;
}

// Without it a half-open link would wait for the next offer to sweep it, and an attacker who leaves a
// listener full of halves behind (so that accepting fails) sees to it that no offer ever comes.
asio::awaitable<void> SocketListener::expireHalfOpen(std::weak_ptr<SocketListener> weak, SleepClock& clock) {
    for (;;) {
        SleepInstant wake;
        {
            // The strong pointer lives in this inner block only, so the listener can be released
            // while the task sleeps. After the wake it is locked afresh.
            const auto self = weak.lock();
            if (!self) co_return;
            // With nothing waiting, whatever arrives meanwhile expires after the next wake.
            wake = self->nextExpiry().value_or(clock.now().advanced(PendingLinks::kExpiry));
        }
        if (!co_await sleepQuietly(clock, wake)) co_return;
        const auto self = weak.lock();
        if (!self) co_return;
        self->expireNow();
    }
}

std::optional<SleepInstant> SocketListener::nextExpiry() const {
    std::optional<SleepInstant> next = pending_.nextExpiry();
    std::lock_guard lock(mutex_);
    for (const auto& [id, waiting] : announcing_) {
        // The extra tick matches the strict comparison in expireNow(). For a stream accepted at 0
        // with expiry E, the cutoff at time E is 0, and 0 < 0 keeps it; at E + 1 the cutoff is 1
        // and it goes. Waking at E would find nothing to remove.
        const SleepInstant due = waiting.since.advanced(PendingLinks::kExpiry + Duration(1));
        if (!next || due < *next) next = due;
    }
    return next;
}

void SocketListener::expireNow() {
    pending_.expire();
    // A stream that has not announced itself in time is ended; its read then drops it.
    std::vector<std::shared_ptr<StreamConnection>> silent;
    {
        std::lock_guard lock(mutex_);
        const SleepInstant cutoff = clock_.now().advanced(-PendingLinks::kExpiry);
        for (auto it = announcing_.begin(); it != announcing_.end();) {
            if (it->second.since < cutoff) {
                // Collected here and cancelled after the lock is released. The entry goes even if
                // the connection is already gone; readAnnounce() may erase the same id again,
                // which does nothing.
                if (auto c = it->second.connection.lock()) silent.push_back(std::move(c));
                it = announcing_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : silent)
        c->forceCancel();
}

void SocketListener::acceptControl(std::shared_ptr<ControlConnection> connection) {
    VeltoLog::listener("accept: incoming control connection");
    const uint64_t nonce = drawNonce();
    const auto message = LinkHandshake{nonce, streamListener_->port()}.encode();
    // A lost handshake leaves the control half waiting until it expires.
    asio::co_spawn(strand_, quietly(connection, connection->send(StreamFramer::frame(message))),
                   asio::detached);
    // Read before the call below, since the order in which arguments are evaluated is unspecified
    // and `connection` may already be empty by then.
    const auto source = connection->remoteEndpoint().address();
    if (auto pair = pending_.offerControl(std::move(connection), nonce, source)) {
        VeltoLog::listener("link paired (stream arrived first)");
        buildLink(std::move(pair->first), std::move(pair->second));
    }
}

void SocketListener::acceptStream(std::shared_ptr<StreamConnection> connection) {
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // stop() sets `stopped_` and empties `announcing_` in one locked step. A stream is
        // therefore either in the map in time for stop() to cut it off, or refused here.
        if (stopped_) {
            connection->forceCancel();
            return;
        }
        id = nextAnnounce_++;
        // The map holds the connection weakly; the coroutine spawned below owns it while it reads.
        // The entry must exist before that read begins, or the erase there could come first and
        // leave it behind.
        announcing_.emplace(id, Announcing{connection, clock_.now()});
    }
    asio::co_spawn(strand_, readAnnounce(weak_from_this(), std::move(connection), id), asio::detached);
}

asio::awaitable<void> SocketListener::readAnnounce(std::weak_ptr<SocketListener> weak,
                                                   std::shared_ptr<StreamConnection> connection,
                                                   uint64_t id) {
    std::vector<uint8_t> announce;
    try {
        announce = co_await connection->receive();
    } catch (...) {
        // Only the content decides; a failed receive has none.
    }
    // Locked only after the read, so that a silent stream does not keep the listener alive while
    // it waits.
    const auto self = weak.lock();
    if (self) {
        std::lock_guard lock(self->mutex_);
        self->announcing_.erase(id);
    }
    // A failed read leaves `announce` empty and ends up here too. The size is a minimum: a longer
    // datagram is accepted.
    if (!self || announce.size() < LinkHandshake::kAnnounceSize) {
        VeltoLog::listener("accept: invalid udp announce - dropping");
        connection->cancel();
        co_return;
    }
    const uint64_t nonce = LinkHandshake::announcedNonce(announce);
    const auto source = connection->remoteEndpoint().address();
    if (auto pair = self->pending_.offerStream(std::move(connection), nonce, source)) {
        VeltoLog::listener("link paired (control arrived first)");
        self->buildLink(std::move(pair->first), std::move(pair->second));
    }
}

void SocketListener::buildLink(std::shared_ptr<ControlConnection> control,
                               std::shared_ptr<StreamConnection> stream) {
    // The transport gets a reference to this listener to keep it alive, so the listener can
    // outlast its owner's interest in it while a link exists.
    auto transport =
        SocketTransport::make(std::move(control), std::move(stream), strand_, shared_from_this());
    // Reading starts before the link is queued, so whatever arrives until somebody takes it
    // collects in its inbox.
    transport->startPumps();
    {
        // Completing a waiting reader is posted, never run here, so yielding under the lock is safe.
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            links_.yield(std::move(transport));
            return;
        }
    }
    abortLater(std::move(transport));
}

void SocketListener::abortLater(std::shared_ptr<SocketTransport> transport) {
    // Made in a statement of its own, because `transport` is moved in the next one. The abort
    // coroutine does not run until spawned and uses the transport then, so the pointer has to
    // travel with it.
    auto abort = transport->abort();
    asio::co_spawn(strand_, quietly(std::move(transport), std::move(abort)), asio::detached);
}

void SocketListener::advertise(std::string name, IdempotencyKey deviceID, MacAvailability availability,
                               LinkPreference linkPreference) {
    if (!advertiser_) return;
    AdvertisedService service;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        // Still 0 before start(), which is why start() has to come first.
        service.port = controlPort_;
        service.txt = VeltoService::txtRecord(deviceID, availability, linkPreference, experimentHost_,
                                              wiredHost_, controlPort_);
    }
    service.name = std::move(name);
    service.type = std::string(VeltoService::type);
    service.ipv4Only = ipv4Only_;
    // Called without the lock, because the registration callback set in make() takes `mutex_`.
    advertiser_->advertise(std::move(service));
}

void SocketListener::stopAdvertising() {
    if (advertiser_) advertiser_->stopAdvertising();
}

void SocketListener::stop() {
    controlListener_->stop();
    streamListener_->stop();
    std::vector<std::shared_ptr<SocketTransport>> untaken;
    std::vector<std::shared_ptr<StreamConnection>> announcing;
    {
        // buildLink() queues under this same lock. A link is either queued before this block and
        // drained below, or sees `stopped_` and is aborted there; none can slip in between.
        std::lock_guard lock(mutex_);
        stopped_ = true;
        expiry_.cancel();
        links_.finish();
        // Taking the links out also drops the queue's references to them, and each of them refers
        // back to this listener.
        while (auto link = links_.tryNext())
            untaken.push_back(std::move(*link));
        for (auto& [id, waiting] : announcing_)
            if (auto c = waiting.connection.lock()) announcing.push_back(std::move(c));
        announcing_.clear();
    }
    // A listener built next advertises the same name; while this one's record stood, the newcomer would be
    // renamed "<name> #2". This listener may outlive its stop for as long as a link it made.
    stopAdvertising();
    pending_.cancelAll();
    for (auto& c : announcing)
        c->forceCancel();
    for (auto& t : untaken)
        abortLater(std::move(t));
}

void SocketListener::acceptKeys(const std::vector<LinkKey>& keys) {
    std::vector<PskEntry> control;
    std::vector<PskEntry> stream;
    // Each link key carries one entry per channel; the split keeps both lists in the same order
    // and of the same length.
    for (const auto& key : keys) {
        control.push_back(key.control);
        stream.push_back(key.stream);
    }
    streamListener_->acceptKeys(std::move(stream));
    controlListener_->acceptKeys(std::move(control));
}

uint64_t SocketListener::drawNonce() {
    // Rejection of 0 keeps the draw uniform over the rest.
    for (;;) {
        // Mapping 0 to some other value instead of drawing again would make that value twice as
        // likely as the rest. A second round is needed about once in 2^64 draws.
        uint64_t nonce = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce) != 1)
            std::abort(); // no weaker source, ever
        if (nonce != 0) return nonce;
    }
}

} // namespace velto
