/*
 * Carries datagrams over UDP, either plain or under a pre-shared-key DTLS session, for the
 * dialling and the listening side. Receive loops on a strand hand datagrams to a connection's
 * advance(), which drives the handshake or decrypts, then passes the plaintext to the attached
 * receiver or, before one is attached, to a bounded inbox. Sending bypasses the strand: it
 * encrypts under the connection's mutex and writes to the socket under the socket's own mutex, in
 * that lock order. A dialled connection owns its socket, while accepted ones share the listener's
 * socket and are told apart by peer address. Handshakes end through finishHandshake() and links
 * through end(), which does its cleanup on the strand.
 */
#include "net/StreamChannel.h"

#include "VeltoCore/base/CloseOnExec.h"
#include "VeltoCore/runtime/StrandWait.h"
#include "net/NetError.h"
#include "net/NetworkStrand.h"
#include "net/SecureLinkError.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <map>
#include <netinet/in.h>

namespace velto {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;

namespace {
// A UDP length field has 16 bits, so a datagram always fits in this and is not cut short by the
// read.
constexpr std::size_t kReceiveBuffer = 65'536;
}

// The code point sits in the upper six bits of the traffic class byte, hence the shift: 46 << 2 is
// 184. Zero means unmarked, and configure() then leaves the socket option alone.
int streamTrafficClass(ServiceClass serviceClass) {
    return serviceClass == ServiceClass::interactiveVoice ? 46 << 2 : 0;
}

// A UDP socket shared by a listener and its connections (or owned by one dialled connection). Receives run on
// the strand; sends come from any thread under the mutex and never block: a full buffer drops the datagram.
struct DatagramSocket {
    // The strand becomes the socket's executor, so receive completions run there without being
    // bound to it one by one.
    explicit DatagramSocket(asio::any_io_executor strand)
        : socket(std::move(strand)) {}

    // Guards `closed` and keeps a send from overlapping the close of the descriptor. It is taken
    // while a connection's mutex is held, so code holding this one must not take a connection's.
    std::mutex mutex;
    udp::socket socket;
    bool closed = false;
    // Set once by a dial, before its connection exists; chooses between send() and send_to().
    bool connected = false;

    boost::system::error_code sendTo(std::span<const uint8_t> bytes, const udp::endpoint& peer) {
        boost::system::error_code ec;
        std::lock_guard lock(mutex);
        // Checked under the mutex that close() takes, so a late send cannot reach a descriptor
        // number the system has since given to something else.
        if (closed) return asio::error::bad_descriptor;
        if (connected)
            socket.send(asio::buffer(bytes), 0, ec);
        else
            socket.send_to(asio::buffer(bytes), peer, 0, ec);
        // Neither counts as a failure of this send. A full buffer loses one datagram, which an
        // unreliable channel allows, and a refusal reports that an earlier datagram met a closed
        // port.
        if (ec == asio::error::would_block || ec == asio::error::connection_refused) ec = {};
        return ec;
    }

    // Closed on the strand so it never races a receive being started there.
    static void close(const std::shared_ptr<DatagramSocket>& self) {
        // Posted rather than run in place, so the handler now running finishes first. The captured
        // pointer keeps the socket alive until then, even when the caller is a connection's
        // destructor.
        asio::post(self->socket.get_executor(), [self] {
            std::lock_guard lock(self->mutex);
            // A client connection asks for this from detach() and again from its destructor; the
            // second request ends here.
            if (self->closed) return;
            self->closed = true;
            boost::system::error_code ignored;
            // Closing completes the pending receive with operation_aborted, which is how the
            // receive loops learn to stop.
            self->socket.close(ignored);
        });
    }
};

namespace {

// `endpoint` is the address the socket is bound to, or the peer a dialled socket is connected to (which binds
// it to a port the system picks). Reuse is only asked for a port of our own choosing: Linux hands a socket
// that allows reuse an ephemeral UDP port another such socket already holds, and the socket bound last then
// takes the datagrams meant for both, so the stream's peer would be talking to some other program.
boost::system::error_code configure(udp::socket& socket, const ChannelParameters& parameters,
                                    const udp::endpoint& endpoint, bool boundToEndpoint) {
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) return ec;
    // Asio opens sockets without close-on-exec.
    setCloseOnExec(socket.native_handle());
    // Needed for sendTo() to report a full buffer as would_block instead of waiting while it holds
    // the mutex.
    socket.non_blocking(true, ec);
    if (ec) return ec;
    if (parameters.allowLocalEndpointReuse && boundToEndpoint && endpoint.port() != 0)
        socket.set_option(udp::socket::reuse_address(true), ec);
    if (ec) return ec;
    if (const int tos = streamTrafficClass(parameters.serviceClass)) {
        if (endpoint.protocol() == udp::v4())
            socket.set_option(asio::detail::socket_option::integer<IPPROTO_IP, IP_TOS>(tos), ec);
        else
            socket.set_option(asio::detail::socket_option::integer<IPPROTO_IPV6, IPV6_TCLASS>(tos), ec);
        ec = {}; // a network that does not take the mark still carries the datagrams
    }
    return ec;
}

std::string cookiePeer(const udp::endpoint& endpoint) {
    return fmt::format("{}|{}", endpoint.address().to_string(), endpoint.port());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

StreamConnection::StreamConnection(asio::any_io_executor strand, std::shared_ptr<DatagramSocket> socket,
                                   udp::endpoint peer, Role role, std::unique_ptr<DtlsSession> session)
    : strand_(strand)
    , socket_(std::move(socket))
    , peer_(std::move(peer))
    , role_(role)
    , secured_(session != nullptr)
    , session_(std::move(session))
    , inbox_(strand, kInboxCapacity)
    , retransmit_(strand)
    , deadline_(strand) {
    boost::system::error_code ignored;
    // A dialled socket is already connected and a listener's already bound by now, so the local
    // port is known.
    local_ = socket_->socket.local_endpoint(ignored);
}

StreamConnection::~StreamConnection() {
    // An accepted connection borrows the listener's socket, and closing that would cut off its
    // siblings.
    if (role_ == Role::client) DatagramSocket::close(socket_);
}

std::optional<std::string> StreamConnection::pskIdentity() const {
    std::lock_guard lock(mutex_);
    return identity_;
}

// The caller holds mutex_, which keeps the session's records in the order it produced them. Send
// errors are dropped here: a lost handshake flight is covered by the retransmit timer.
void StreamConnection::sendLocked(std::vector<Bytes>& out) {
    for (const auto& d : out)
        socket_->sendTo(d, peer_);
    out.clear();
}

// Borrows a buffer from the receiver's recycled stock. clear() drops the old bytes but keeps the
// capacity, so filling it usually allocates nothing; without a receiver a fresh empty vector is
// used.
StreamConnection::Bytes StreamConnection::storage(StreamReceiver* receiver) {
    if (!receiver) return {};
    Bytes bytes = receiver->storage();
    bytes.clear();
    return bytes;
}

// Takes one datagram, or nothing to move the handshake on without input; runs on the strand. The
// session is worked under the mutex, and plaintext and outcome are only noted there. Delivery and
// the outcome follow once the lock is released, because end() and armRetransmit() take the same
// mutex and a receiver may call back into the connection.
void StreamConnection::advance(std::optional<std::span<const uint8_t>> datagram) {
    // A member rather than a local, so the list keeps its capacity from one datagram to the next.
    std::vector<Bytes>& received = received_;
    received.clear();
    // Lent storage, so the datagrams' bytes need not be allocated on the way to the receiver.
    const std::shared_ptr<StreamReceiver> receiver = receiver_.lock();
    const auto keep = [&](std::span<const uint8_t> plaintext) {
        Bytes bytes = storage(receiver.get());
        bytes.assign(plaintext.begin(), plaintext.end());
        received.push_back(std::move(bytes));
    };
    std::vector<Bytes> out;
    enum { nothing, waiting, finished, failed, closed } outcome = nothing;
    std::exception_ptr error;
    std::string reason;
    {
        std::lock_guard lock(mutex_);
        // A datagram that was already on its way when the connection ended is ignored.
        if (ended_) return;
        if (!session_) {
            if (datagram) keep(*datagram);
        } else {
            if (established_) {
                // The usual case, a record of the live link: decrypted where the socket left it.
                if (!session_->read(datagram.value_or(std::span<const uint8_t>()), keep)) {
                    // Only noted for now: datagrams read before the session closed are still
                    // delivered below, ahead of the news of the end.
                    outcome = closed;
                    reason = session_->peerClosed() ? "closed by peer" : session_->failure();
                }
            } else {
                // Copied because the handshake path gives the session its own bytes, while
                // `datagram` still points into the receive loop's reused buffer.
                if (datagram) session_->ingest(Bytes(datagram->begin(), datagram->end()));
                switch (session_->handshake()) {
                case DtlsSession::Progress::inProgress:
                    outcome = waiting;
                    break;
                case DtlsSession::Progress::established:
                    // Written under the mutex because send(), on whatever thread, reads it to
                    // decide whether it may write.
                    established_ = true;
                    identity_ = session_->identity();
                    outcome = finished;
                    break;
                case DtlsSession::Progress::failed:
                    outcome = failed;
                    // Only a client can read this alert as the other side not knowing its key, so
                    // it gets an error of its own; other failures carry the session's text.
                    if (role_ == Role::client &&
                        session_->receivedAlert() == SecureContext::kUnknownPskIdentityAlert)
                        error = std::make_exception_ptr(SecureLinkError::unknownPeer());
                    else
                        error = std::make_exception_ptr(NetError::handshakeFailed(session_->failure()));
                    break;
                }
                // Records that came with the handshake's last flight.
                if (established_ && !session_->read(std::span<const uint8_t>(), keep)) {
                    outcome = closed;
                    reason = session_->peerClosed() ? "closed by peer" : session_->failure();
                }
            }
            // Sent before the lock is released, so a concurrent send() cannot slip its records in
            // front of these.
            out = session_->takeOutbound();
            sendLocked(out);
        }
    }
    // With no receiver attached yet, datagrams wait in the inbox. try_send() does not block, so
    // one that finds the inbox full is lost, as it might be on the network.
    for (auto& d : received) {
        if (receiver)
            receiver->received(std::move(d));
        else if (!attached_)
            inbox_.try_send(boost::system::error_code{}, std::move(d));
        // Otherwise the link that took the connection is gone; so is the datagram.
    }
    received.clear();
    switch (outcome) {
    case waiting:
        // Armed afresh after each handshake step, since the session's delay may have changed with
        // it.
        armRetransmit();
        break;
    case finished:
        finishHandshake(nullptr);
        break;
    case failed:
        finishHandshake(error);
        break;
    case closed:
        end(reason, false);
        break;
    case nothing:
        break;
    }
}

// Safe to call from another thread: the hand-over runs on the strand, so no datagram can arrive
// between emptying the inbox and switching to the receiver. Called on the strand, it takes effect
// at once.
void StreamConnection::deliverTo(std::weak_ptr<StreamReceiver> receiver) {
    asio::dispatch(strand_, [self = shared_from_this(), receiver = std::move(receiver)]() mutable {
        self->attach(std::move(receiver));
    });
}

void StreamConnection::attach(std::weak_ptr<StreamReceiver> weak) {
    receiver_ = std::move(weak);
    // Set even if the receiver is already gone. From here on advance() drops datagrams it cannot
    // deliver instead of filling an inbox that has lost its reader.
    attached_ = true;
    const auto receiver = receiver_.lock();
    if (!receiver) return;
    // What arrived before, in order; an ended connection's inbox has nothing left.
    for (bool more = true; more;)
        more = inbox_.try_receive([&](boost::system::error_code ec, Bytes bytes) {
            if (!ec) receiver->received(std::move(bytes));
        });
    // The connection may have ended before a receiver came; it hears of that after the waiting
    // datagrams.
    tellEnded();
}

// Called both when the connection ends and when a receiver is attached, and whichever comes second
// does the telling. If the end comes first, there is no receiver, toldEnd_ stays false, and
// attach() reports it later. toldEnd_ is touched only on the strand and so needs no lock.
void StreamConnection::tellEnded() {
    if (toldEnd_) return;
    const auto receiver = receiver_.lock();
    if (!receiver) return;
    std::string reason;
    {
        std::lock_guard lock(mutex_);
        if (!ended_) return;
        reason = endReason_.empty() ? "cancelled" : endReason_;
    }
    // Set before the call, so a receiver that calls back into the connection is not told twice.
    toldEnd_ = true;
    receiver->ended(NetError::connectionFailed(std::move(reason)));
}

void StreamConnection::armRetransmit() {
    std::optional<Duration> delay;
    {
        std::lock_guard lock(mutex_);
        if (ended_ || established_ || !session_) return;
        delay = session_->retransmitDelay();
    }
    // The session has no timer running, so there is nothing to resend for now.
    if (!delay) return;
    // Setting a new expiry cancels the wait already pending; its handler then sees an error and
    // returns, so one timer is live at a time.
    retransmit_.expires_after(*delay);
    // A weak pointer, so a waiting timer does not keep an abandoned connection alive.
    std::weak_ptr<StreamConnection> weak = weak_from_this();
    retransmit_.async_wait([weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->retransmitDue();
    });
}

void StreamConnection::retransmitDue() {
    bool ok = true;
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        // The state is checked again because the timer may have fired just before the handshake
        // finished or the connection ended, too late for cancel() to stop its handler.
        if (ended_ || established_ || !session_) return;
        ok = session_->handleTimeout();
        auto out = session_->takeOutbound();
        sendLocked(out);
        // Copied under the lock for use after it: finishHandshake() reaches end(), which locks the
        // same mutex.
        if (!ok) failure = session_->failure();
    }
    if (ok)
        armRetransmit();
    else
        finishHandshake(std::make_exception_ptr(NetError::handshakeFailed(failure)));
}

// Bounds the handshake as a whole. Unlike the retransmit timer it is not pushed back by progress,
// so a peer that keeps answering slowly still runs out of time.
void StreamConnection::startDeadline(Duration deadline) {
    deadline_.expires_after(deadline);
    std::weak_ptr<StreamConnection> weak = weak_from_this();
    deadline_.async_wait([weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
            bool pending;
            {
                std::lock_guard lock(self->mutex_);
                // Cancelling the timer cannot recall a handler already queued, so a handshake that
                // finished in that moment must not be failed here.
                pending = !self->established_ && !self->ended_;
            }
            if (pending) self->finishHandshake(std::make_exception_ptr(NetError::timedOut()));
        }
    });
}

// Settles the handshake, with a null `error` meaning success. Runs on the strand, where the timers
// and the callback are used.
void StreamConnection::finishHandshake(std::exception_ptr error) {
    retransmit_.cancel();
    deadline_.cancel();
    // Ended before the callback runs, so whoever it informs finds a connection that is already
    // over.
    if (error) end("handshake failed", false);
    // Moved out and cleared before the call, so the callback runs at most once even if it leads
    // back here or a timeout follows a failure.
    if (auto callback = std::move(onHandshake_)) {
        onHandshake_ = nullptr;
        callback(error);
    }
}

// Ends the connection once: the first caller's reason stands and later calls return early. State
// changes under the mutex on the caller's thread, so send() refuses at once; timers, detaching and
// the receiver are left to the strand.
void StreamConnection::end(std::string reason, bool sayGoodbye) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        endReason_ = std::move(reason);
        // Only an established session has a peer to say goodbye to. This must happen before
        // detach(), which may close the socket.
        if (sayGoodbye && session_ && established_) {
            session_->shutdown();
            auto out = session_->takeOutbound();
            sendLocked(out);
        }
    }
    // Wakes a waiting receive() with channel_closed. The reason is stored beforehand because
    // receive() then reads it.
    inbox_.close();
    // Holds the connection until the strand has run the rest, since detach() may drop the
    // listener's reference to it.
    auto self = shared_from_this();
    asio::dispatch(strand_, [self] {
        self->retransmit_.cancel();
        self->deadline_.cancel();
        self->detach();
        self->tellEnded();
    });
}

// Ends in order: an established session sends its shutdown records first.
void StreamConnection::cancel() {
    end("cancelled", true);
}
// Ends without a word to the peer, for dials and handshakes being given up.
void StreamConnection::forceCancel() {
    end("cancelled", false);
}

asio::awaitable<Bytes> StreamConnection::receive() {
    auto [ec, bytes] = co_await inbox_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(bytes);
    if (ec == asio::experimental::error::channel_closed) {
        std::lock_guard lock(mutex_);
        throw NetError::connectionFailed(endReason_.empty() ? "cancelled" : endReason_);
    }
    // The waiting coroutine was cancelled but the connection has not ended, so this surfaces as an
    // aborted operation and not as a NetError.
    if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted)
        throw boost::system::system_error(asio::error::operation_aborted);
    throw NetError::connectionFailed(ec.message());
}

asio::awaitable<void> StreamConnection::send(Bytes bytes) {
    // Refused whole, before the lock and the session are touched; datagrams are not split here.
    if (bytes.size() > kMaximumPayload)
        throw NetError::connectionFailed(
            fmt::format("a datagram of {} bytes is over the {}-byte limit", bytes.size(), kMaximumPayload));
    // Held to the end of the coroutine, which is sound only because nothing below suspends. A
    // co_await added under it could resume on another thread with the mutex still locked.
    std::lock_guard lock(mutex_);
    if (ended_) throw NetError::connectionFailed(endReason_.empty() ? "cancelled" : endReason_);
    boost::system::error_code failed;
    // Straight to the socket, record by record, with nothing copied or queued on the way.
    const auto emit = [&](std::span<const uint8_t> record) {
        // Keeps the first error and goes on; it is thrown once the session has finished writing.
        if (auto ec = socket_->sendTo(record, peer_); ec && !failed) failed = ec;
    };
    if (session_) {
        if (!established_)
            throw NetError::connectionFailed(session_->failure().empty() ? "not connected"
                                                                         : session_->failure());
        // Anything the session still had to send goes first.
        auto queued = session_->takeOutbound();
        sendLocked(queued);
        if (!session_->write(bytes, emit))
            throw NetError::connectionFailed(session_->failure().empty() ? "not connected"
                                                                         : session_->failure());
    } else {
        emit(bytes);
    }
    if (failed) throw NetError::connectionFailed(failed.message());
    co_return;
}

// ---------------------------------------------------------------------------------------------------------------

struct StreamListenerCore : std::enable_shared_from_this<StreamListenerCore> {
    explicit StreamListenerCore(HandshakeLimits limits)
        : slots(limits, "stream") {}

    // The fields below are used on this strand once the listener has started, so they have no
    // mutex.
    asio::any_io_executor strand;
    std::shared_ptr<DatagramSocket> socket;
    std::shared_ptr<SecureContext> context; // none: plain UDP
    // The handshakes in progress, each ended by its connection; on the strand.
    HandshakeSlots<std::weak_ptr<StreamConnection>> slots;
    bool accepting = false;
    // Set for good by stop(); start() does nothing afterwards.
    bool stopped = false;
    StreamListener::OnConnection onConnection;
    // What the socket's one receive at a time fills.
    Bytes buffer = Bytes(kReceiveBuffer);
    udp::endpoint from;
    // Owns the accepted connections: an entry keeps its connection alive until that connection
    // ends and detaches.
    std::map<udp::endpoint, std::shared_ptr<StreamConnection>> peers;

    // The pointer is compared as well as the address because the same peer may have connected anew
    // in the meantime, and a late removal must not take out the successor.
    void remove(const udp::endpoint& peer, const StreamConnection* connection) {
        auto it = peers.find(peer);
        if (it != peers.end() && it->second.get() == connection) peers.erase(it);
        closeWhenIdle();
    }
    // After stop() the links already accepted still use the shared socket, so it closes only when
    // the last of them has left.
    void closeWhenIdle() {
        if (stopped && peers.empty()) DatagramSocket::close(socket);
    }
};

void StreamConnection::detach() {
    if (role_ == Role::client) {
        DatagramSocket::close(socket_);
    } else if (auto owner = owner_.lock()) {
        // The owner is held weakly, so a connection that outlives the listener's core has nothing
        // to be removed from.
        owner->remove(peer_, this);
    }
}

struct StreamChannelOps {
    static std::shared_ptr<StreamConnection> make(asio::any_io_executor strand,
                                                  std::shared_ptr<DatagramSocket> socket, udp::endpoint peer,
                                                  StreamConnection::Role role,
                                                  std::unique_ptr<DtlsSession> session) {
        return std::shared_ptr<StreamConnection>(new StreamConnection(
            std::move(strand), std::move(socket), std::move(peer), role, std::move(session)));
    }

    // The receive loops below are plain completion handlers rather than coroutines: each turn's record comes
    // from the socket's recycling allocator, with no coroutine frame per datagram.

    // A dialled connection's socket, read one datagram at a time on the connection's strand.
    struct ClientReceiver {
        std::shared_ptr<DatagramSocket> socket;
        // Weak, so the receive loop alone does not keep the connection alive. The socket and
        // buffer are held strongly because a pending receive uses both.
        std::weak_ptr<StreamConnection> connection;
        Bytes buffer = Bytes(kReceiveBuffer);
    };
    struct ClientTurn {
        std::shared_ptr<ClientReceiver> receiver;

        static void next(std::shared_ptr<ClientReceiver> receiver) {
            // The socket reference and the buffer are taken before `receiver` is moved into the
            // handler, which leaves the local pointer empty. Both stay valid, since the handler
            // now owns the object they belong to.
            auto& socket = receiver->socket->socket;
            const auto buffer = asio::buffer(receiver->buffer);
            socket.async_receive(buffer, ClientTurn{std::move(receiver)});
        }
        void operator()(boost::system::error_code ec, std::size_t n) {
            auto connection = receiver->connection.lock();
            // Not asking for another receive ends the loop and lets go of the socket and the
            // buffer.
            if (!connection) return;
            if (ec == asio::error::connection_refused) { // an earlier datagram met a closed port
                next(std::move(receiver));
                return;
            }
            if (ec) {
                connection->end(ec == asio::error::operation_aborted ? "cancelled" : ec.message(), false);
                return;
            }
            // The span points into the buffer the next receive overwrites, so advance() must be
            // done with it before next() is called.
            connection->advance(std::span<const uint8_t>(receiver->buffer.data(), n));
            next(std::move(receiver));
        }
    };

    // The listener's socket, read one datagram at a time on the listener's strand.
    struct ListenTurn {
        std::shared_ptr<StreamListenerCore> core;

        static void next(std::shared_ptr<StreamListenerCore> core) {
            auto& socket = core->socket->socket;
            const auto buffer = asio::buffer(core->buffer);
            // Filled in by the receive and overwritten by the next one; code that keeps the
            // address has to copy it, as the peers map does.
            udp::endpoint& from = core->from;
            socket.async_receive_from(buffer, from, ListenTurn{std::move(core)});
        }
        void operator()(boost::system::error_code ec, std::size_t n) {
            // Only an aborted receive or a closed socket stops the listener. Other errors fall
            // through to the next receive, as one peer's trouble must not end it for the rest.
            if (ec == asio::error::operation_aborted || !core->socket->socket.is_open()) return;
            if (!ec) {
                try {
                    // Read where it lies: a live link's datagram is decrypted straight out of the buffer.
                    handle(core, core->from, std::span<const uint8_t>(core->buffer.data(), n));
                } catch (const std::exception&) {
                    // One datagram that could not be handled costs that datagram, never the listener.
                }
            }
            next(std::move(core));
        }
    };

    static void handle(const std::shared_ptr<StreamListenerCore>& core, const udp::endpoint& from,
                       std::span<const uint8_t> datagram) {
        // Known peers are served before `accepting` is looked at, so live links go on receiving
        // after stop().
        if (auto it = core->peers.find(from); it != core->peers.end()) {
            // A copy, not a reference: advance() may end the connection, which erases this map
            // entry while the call is still running.
            auto connection = it->second;
            connection->advance(datagram);
            return;
        }
        if (!core->accepting) return;
        if (!core->context) {
            // Without a handshake the first datagram from a new address is itself the connection.
            auto connection = make(core->strand, core->socket, from, StreamConnection::Role::server, nullptr);
            connection->owner_ = core;
            // There is no handshake to wait for; left false, stop() would cancel this live link as
            // unfinished.
            connection->established_ = true;
            core->peers.emplace(from, connection);
            // Before the callback, so the first datagram is already in the inbox when the new
            // owner gets the connection.
            connection->advance(datagram);
            if (core->onConnection) core->onConnection(connection);
            return;
        }
        std::vector<Bytes> reply;
        std::unique_ptr<DtlsSession> session;
        try {
            session = DtlsSession::listen(core->context, cookiePeer(from),
                                          Bytes(datagram.begin(), datagram.end()), reply);
        } catch (const std::exception&) {
            return;
        }
        // Sent straight from the listener's socket, as no connection exists for this peer yet.
        for (const auto& r : reply)
            core->socket->sendTo(r, from);
        // Only a peer that answered the cookie, so really owns its address, takes or costs anyone a slot.
        if (!session || !core->slots.admits(from.address())) return;
        auto connection =
            make(core->strand, core->socket, from, StreamConnection::Role::server, std::move(session));
        connection->owner_ = core;
        auto taken = core->slots.take(from.address(), connection);
        // Making room can cost an older handshake its slot. It is failed as timed out, and its own
        // callback then releases the slot and removes it from the map.
        if (auto evicted = taken.evicted ? taken.evicted->lock() : nullptr)
            evicted->finishHandshake(std::make_exception_ptr(NetError::timedOut()));
        // The callback is stored in the connection, which the core owns through its map; strong
        // pointers here would form a cycle that keeps them all alive.
        std::weak_ptr<StreamListenerCore> weakCore = core;
        std::weak_ptr<StreamConnection> weakConnection = connection;
        connection->onHandshake_ = [weakCore, weakConnection, slot = taken.id](std::exception_ptr error) {
            auto owner = weakCore.lock();
            auto c = weakConnection.lock();
            if (!owner) return;
            // Released on success and on failure alike, and before looking at the connection, so a
            // slot is given back even if that is gone.
            owner->slots.release(slot);
            if (!c) return;
            if (error)
                owner->remove(c->peer_, c.get());
            else if (owner->onConnection)
                owner->onConnection(c);
        };
        // Entered before advance(), since a handshake that fails right there has to find the entry
        // in order to remove it.
        core->peers.emplace(from, connection);
        connection->startDeadline(core->slots.limits().deadline);
        // Without a datagram, because listen() has already given the session the one that arrived.
        connection->advance(std::nullopt);
    }

    // What a dial has open, so that cancelling it can end it (on the dial's strand).
    struct DialState {
        std::shared_ptr<asio::experimental::channel<void(boost::system::error_code)>> done;
        std::shared_ptr<std::exception_ptr> outcome = std::make_shared<std::exception_ptr>();
        std::weak_ptr<StreamConnection> connection;
        // Remembers a cancel that came before there was a connection to end; dialOnStrand() checks
        // it before starting the handshake and again after waiting.
        bool cancelled = false;
        // The flag goes up before the waiter is woken, so the dial sees a cancellation and not a
        // finished handshake. `done` is null until the handshake is about to start.
        void cancel() {
            cancelled = true;
            if (auto c = connection.lock()) c->forceCancel();
            if (done) done->try_send(boost::system::error_code{});
        }
    };

    // Function objects rather than lambdas: g++ 12 destroys lambdas that cross coroutine boundaries twice.
    struct CancelDialNow {
        std::shared_ptr<DialState> dial;
        void operator()() const { dial->cancel(); }
    };
    struct CancelDial {
        asio::any_io_executor strand;
        std::shared_ptr<DialState> dial;
        // DialState has no lock, so the cancel is carried over to the strand the dial runs on.
        void operator()() const { asio::post(strand, CancelDialNow{dial}); }
    };

    static asio::awaitable<std::shared_ptr<StreamConnection>>
    dialOnStrand(asio::any_io_executor strand, udp::endpoint endpoint, ChannelParameters parameters,
                 Duration deadline, std::shared_ptr<DialState> dial) {
        auto socket = std::make_shared<DatagramSocket>(strand);
        auto ec = configure(socket->socket, parameters, endpoint, false);
        // Connecting sends nothing over UDP. It picks the local port and has the system pass on
        // only this peer's datagrams.
        if (!ec) socket->socket.connect(endpoint, ec);
        if (ec) throw NetError::handshakeFailed(ec.message());
        socket->connected = true;
        std::unique_ptr<DtlsSession> session;
        if (parameters.secured)
            session = DtlsSession::client(SecureContext::make(parameters, SecureRole::client));
        auto connection = make(strand, socket, endpoint, StreamConnection::Role::client, std::move(session));
        StreamChannelOps::ClientTurn::next(
            std::make_shared<ClientReceiver>(ClientReceiver{socket, connection, Bytes(kReceiveBuffer)}));
        // A plain link is ready at once: nothing has been exchanged, so success does not show that
        // a peer is there.
        if (!parameters.secured) {
            connection->established_ = true;
            co_return connection;
        }
        if (dial->cancelled) throw boost::system::system_error(asio::error::operation_aborted);
        dial->connection = connection;
        // Room for one signal, because the handshake may fail inside advance() below, before
        // anything waits on the channel. The signal then lies ready instead of being lost.
        dial->done =
            std::make_shared<asio::experimental::channel<void(boost::system::error_code)>>(strand, 1);
        auto done = dial->done;
        auto outcome = dial->outcome;
        // Captures the channel and the result but not the connection, which stores this callback
        // and would otherwise keep itself alive.
        auto onHandshake = [done, outcome](std::exception_ptr error) {
            *outcome = error;
            done->try_send(boost::system::error_code{});
        };
        connection->onHandshake_ = onHandshake;
        connection->startDeadline(deadline);
        connection->advance(std::nullopt);
        co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
        // Looked at before the outcome: a cancel also fails the wait, and the caller should see an
        // aborted operation rather than a handshake result.
        if (dial->cancelled) {
            connection->forceCancel();
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (*outcome) {
            connection->forceCancel();
            std::rethrow_exception(*outcome);
        }
        co_return connection;
    }
};

asio::awaitable<std::shared_ptr<StreamConnection>> StreamConnection::dial(asio::any_io_executor executor,
                                                                          udp::endpoint endpoint,
                                                                          ChannelParameters parameters,
                                                                          Duration deadline) {
    // One strand serves the dial and, afterwards, the connection's receives and timers.
    asio::any_io_executor strand = makeNetworkStrand(executor);
    auto dial = std::make_shared<StreamChannelOps::DialState>();
    auto waiting = awaitOnStrand(
        strand, StreamChannelOps::dialOnStrand(strand, endpoint, std::move(parameters), deadline, dial),
        StreamChannelOps::CancelDial{strand, dial});
    co_return co_await std::move(waiting);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<StreamListener> StreamListener::make(asio::any_io_executor executor, udp::endpoint local,
                                                     ChannelParameters parameters, HandshakeLimits limits) {
    // Refused before a socket is opened, as no peer could complete a handshake without a key.
    if (parameters.secured && parameters.psks.empty())
        throw NetError::listenerFailed("a secured listener needs at least one pre-shared key");
    // Unsecured channels are for this machine only.
    if (!parameters.secured && !local.address().is_loopback())
        throw NetError::listenerFailed("an unsecured listener may only bind a loopback address");
    auto core = std::make_shared<StreamListenerCore>(limits);
    core->strand = makeStrandWithin(executor);
    core->socket = std::make_shared<DatagramSocket>(core->strand);
    if (parameters.secured) core->context = SecureContext::make(parameters, SecureRole::server);
    auto ec = configure(core->socket->socket, parameters, local, true);
    if (!ec) core->socket->socket.bind(local, ec);
    if (ec) throw NetError::listenerFailed(ec.message());
    // Read back from the socket because `local` may ask for port 0, in which case the system has
    // chosen the real one.
    const uint16_t port = core->socket->socket.local_endpoint(ec).port();
    return std::shared_ptr<StreamListener>(new StreamListener(std::move(core), port));
}

StreamListener::~StreamListener() {
    stop();
}

void StreamListener::start(OnConnection onConnection) {
    auto core = core_;
    // Captures the core and not the listener, so the queued start stays valid if the listener is
    // destroyed first.
    auto begin = [core, onConnection = std::move(onConnection)]() mutable {
        // A second start, or one after stop(), is ignored together with its callback; two receive
        // loops would share one buffer.
        if (core->stopped || core->accepting) return;
        core->accepting = true;
        core->onConnection = std::move(onConnection);
        StreamChannelOps::ListenTurn::next(core);
    };
    asio::dispatch(core->strand, std::move(begin));
}

void StreamListener::acceptKeys(std::vector<PskEntry> keys) {
    // An unsecured listener has no context, so the keys are ignored.
    if (core_->context) core_->context->acceptKeys(std::move(keys));
}

// Takes no new peers and gives up unfinished handshakes, while established links carry on over the
// shared socket.
void StreamListener::stop() {
    auto core = core_;
    auto end = [core] {
        core->stopped = true;
        core->accepting = false;
        // Half-finished handshakes have nobody left to hand their link to.
        std::vector<std::shared_ptr<StreamConnection>> unfinished;
        // Collected first and cancelled afterwards: forceCancel() takes the mutex held here and,
        // on this strand, erases the connection from the map being walked.
        for (auto& [peer, connection] : core->peers) {
            std::lock_guard lock(connection->mutex_);
            if (!connection->established_) unfinished.push_back(connection);
        }
        for (auto& c : unfinished)
            c->forceCancel();
        // Closes the socket now if no link is left; otherwise the last remove() does it.
        core->closeWhenIdle();
    };
    asio::dispatch(core->strand, std::move(end));
}

} // namespace velto
