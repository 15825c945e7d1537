#include "net/ControlChannel.h"

#include "VeltoCore/base/CloseOnExec.h"
#include "VeltoCore/runtime/StrandWait.h"
#include "net/NetError.h"
#include "net/NetworkStrand.h"
#include "net/SecureLinkError.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>

namespace velto {

namespace asio = boost::asio;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Bytes = std::vector<uint8_t>;

struct ControlConnectionState {
    ControlConnection::Strand strand;
    std::shared_ptr<SecureContext> context; // keeps the keys alive as long as the connection
    std::shared_ptr<TlsStream> tls;
    std::shared_ptr<tcp::socket> plain;
    bool closing = false;
    bool closed = false;
    bool writing = false;
    std::deque<asio::any_completion_handler<void()>> writers;

    tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
};

namespace {

constexpr auto kGoodbyeGrace = std::chrono::milliseconds(250);

using State = std::shared_ptr<ControlConnectionState>;

struct WaitForTurn {
    ControlConnectionState* state;
    template <class Handler> void operator()(Handler&& handler) {
        state->writers.emplace_back(std::forward<Handler>(handler));
    }
};

// One write at a time: asio's TLS stream allows a single outstanding write.
asio::awaitable<void> acquireWriter(State state) {
    if (!state->writing) {
        state->writing = true;
        co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(WaitForTurn{state.get()},
                                                                         asio::use_awaitable);
}

void releaseWriter(ControlConnectionState& state) {
    if (state.writers.empty()) {
        state.writing = false;
        return;
    }
    auto next = std::move(state.writers.front());
    state.writers.pop_front();
    asio::post(state.strand, std::move(next)); // the turn passes on; `writing` stays set
}

// Closes the socket when the timer runs out; shared so a late expiry cannot outlive what it closes.
struct CloseOnExpiry {
    std::shared_ptr<tcp::socket> plain;
    std::shared_ptr<TlsStream> tls;
    std::shared_ptr<bool> expired;
    void operator()(boost::system::error_code ec) const {
        if (ec) return;
        *expired = true;
        boost::system::error_code ignored;
        (tls ? tls->next_layer() : *plain).close(ignored);
    }
};

asio::awaitable<Bytes> receiveOn(State state, std::size_t maximum) {
    if (state->closing) throw NetError::connectionFailed("cancelled");
    Bytes buffer(std::max<std::size_t>(maximum, 1));
    auto [ec, n] = state->tls ? co_await state->tls->async_read_some(asio::buffer(buffer),
                                                                     asio::as_tuple(asio::use_awaitable))
                              : co_await state->plain->async_read_some(asio::buffer(buffer),
                                                                       asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        buffer.resize(n);
        co_return buffer;
    }
    // A peer that ends without close_notify is still an end of stream: frames are length-delimited.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return Bytes{};
    if (ec == asio::error::operation_aborted || state->closing) throw NetError::connectionFailed("cancelled");
    throw NetError::connectionFailed(ec.message());
}

asio::awaitable<bool> sendOn(State state, Bytes bytes) {
    // A write cut short would corrupt the stream, so the caller's cancellation does not reach it; closing the
    // connection does.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (state->closing) throw NetError::connectionFailed("cancelled");
    co_await acquireWriter(state);
    boost::system::error_code ec;
    if (state->closing) {
        ec = asio::error::operation_aborted;
    } else {
        auto [e, n] = state->tls ? co_await asio::async_write(*state->tls, asio::buffer(bytes),
                                                              asio::as_tuple(asio::use_awaitable))
                                 : co_await asio::async_write(*state->plain, asio::buffer(bytes),
                                                              asio::as_tuple(asio::use_awaitable));
        ec = e;
    }
    releaseWriter(*state);
    if (ec == asio::error::operation_aborted) throw NetError::connectionFailed("cancelled");
    if (ec) throw NetError::connectionFailed(ec.message());
    co_return true;
}

asio::awaitable<void> closeOn(State state, bool graceful) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (state->closing) {
        // An orderly close already running is overtaken by a forced one.
        if (!graceful && !state->closed) {
            state->closed = true;
            boost::system::error_code ignored;
            state->socket().close(ignored);
        }
        co_return;
    }
    state->closing = true;
    boost::system::error_code ignored;
    if (graceful && state->tls) {
        state->socket().cancel(ignored);
        co_await acquireWriter(state);
        if (!state->closed) {
            asio::steady_timer timer(state->strand, kGoodbyeGrace);
            timer.async_wait(CloseOnExpiry{nullptr, state->tls, std::make_shared<bool>(false)});
            co_await state->tls->async_shutdown(asio::as_tuple(asio::use_awaitable));
            timer.cancel();
        }
        releaseWriter(*state);
    }
    if (state->closed) co_return;
    state->closed = true;
    if (graceful) state->socket().shutdown(tcp::socket::shutdown_both, ignored);
    state->socket().close(ignored);
}

std::shared_ptr<ControlConnectionState> makeState(ControlConnection::Strand strand,
                                                  std::shared_ptr<SecureContext> context,
                                                  std::shared_ptr<TlsStream> tls,
                                                  std::shared_ptr<tcp::socket> plain) {
    auto state = std::make_shared<ControlConnectionState>(
        ControlConnectionState{.strand = std::move(strand), .context = std::move(context)});
    state->tls = std::move(tls);
    state->plain = std::move(plain);
    return state;
}

// Accepted and dialled sockets are made on a strand of their own; that executor is the connection's strand.
ControlConnection::Strand strandOf(tcp::socket& socket) {
    return socket.get_executor();
}

// What a dial or an accepted handshake has open, so that cancelling the dial or evicting the handshake can
// close it (on its strand).
struct DialState {
    std::shared_ptr<tcp::socket> socket;
    std::weak_ptr<TlsStream> tls;
    bool cancelled = false;
    void closeAll() {
        cancelled = true;
        boost::system::error_code ignored;
        if (socket && socket->is_open()) socket->close(ignored);
        if (auto t = tls.lock()) t->next_layer().close(ignored);
    }
};

// Runs the handshake on the socket's strand within `deadline`; maps failures to the link layer's errors.
asio::awaitable<std::shared_ptr<TlsStream>> handshake(std::shared_ptr<SecureContext> context,
                                                      tcp::socket socket,
                                                      asio::ssl::stream_base::handshake_type type,
                                                      Duration deadline,
                                                      std::shared_ptr<DialState> dial = nullptr) {
    auto tls = std::make_shared<TlsStream>(std::move(socket), context->newConnection());
    if (dial) {
        dial->tls = tls;
        // Closed before the handshake got its turn on the strand.
        if (dial->cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    }
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(tls->get_executor(), deadline);
    timer.async_wait(CloseOnExpiry{nullptr, tls, expired});
    auto [ec] = co_await tls->async_handshake(type, asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    if (*expired) throw NetError::timedOut();
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
        if (type == asio::ssl::stream_base::client &&
            SecureContext::receivedAlert(tls->native_handle()) == SecureContext::kUnknownPskIdentityAlert)
            throw SecureLinkError::unknownPeer();
        throw NetError::handshakeFailed(ec.message());
    }
    if (!SecureContext::pskWasUsed(tls->native_handle()))
        throw NetError::handshakeFailed("the peer did not prove a pre-shared key");
    // Finished: an eviction or a cancel that arrives late has nothing left to close.
    if (dial) dial->tls.reset();
    co_return tls;
}

// Function objects rather than lambdas: g++ 12 destroys lambdas that cross coroutine boundaries twice.
struct DropOnCancel {
    State state;
    void operator()() const { asio::co_spawn(state->strand, closeOn(state, false), asio::detached); }
};

struct CloseDial {
    std::shared_ptr<DialState> dial;
    void operator()() const { dial->closeAll(); }
};

struct CloseDialOnCancel {
    ControlConnection::Strand strand;
    std::shared_ptr<DialState> dial;
    void operator()() const { asio::post(strand, CloseDial{dial}); }
};

} // namespace

struct ControlConnectionOps {
    static std::shared_ptr<ControlConnection> make(std::shared_ptr<ControlConnectionState> state,
                                                   std::optional<std::string> identity) {
        return std::shared_ptr<ControlConnection>(
            new ControlConnection(std::move(state), std::move(identity)));
    }

    static asio::awaitable<std::shared_ptr<ControlConnection>>
    dialOnStrand(ControlConnection::Strand strand, tcp::endpoint endpoint, ChannelParameters parameters,
                 Duration deadline, std::shared_ptr<DialState> dial) {
        dial->socket = std::make_shared<tcp::socket>(strand);
        auto [ec] = co_await dial->socket->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (dial->cancelled) throw boost::system::system_error(asio::error::operation_aborted);
        if (ec) throw NetError::handshakeFailed(ec.message());
        boost::system::error_code ignored;
        dial->socket->set_option(tcp::no_delay(true), ignored);
        if (!parameters.secured)
            co_return make(makeState(strand, nullptr, nullptr, std::move(dial->socket)), std::nullopt);
        auto context = SecureContext::make(parameters, SecureRole::client);
        auto tls = co_await handshake(context, std::move(*dial->socket), asio::ssl::stream_base::client,
                                      deadline, dial);
        auto identity = SecureContext::identity(tls->native_handle());
        co_return make(makeState(strand, std::move(context), std::move(tls), nullptr), std::move(identity));
    }
};

ControlConnection::ControlConnection(std::shared_ptr<ControlConnectionState> state,
                                     std::optional<std::string> identity)
    : state_(std::move(state))
    , identity_(std::move(identity)) {
    boost::system::error_code ignored;
    local_ = state_->socket().local_endpoint(ignored);
    remote_ = state_->socket().remote_endpoint(ignored);
}

ControlConnection::~ControlConnection() {
    asio::co_spawn(state_->strand, closeOn(state_, false), asio::detached);
}

bool ControlConnection::isSecured() const {
    return state_->tls != nullptr;
}

asio::awaitable<ControlConnection::Bytes> ControlConnection::receive(std::size_t maximum) {
    // A read cannot be abandoned half-way through a record: a cancelled wait drops the connection.
    auto waiting = awaitOnStrand(state_->strand, receiveOn(state_, maximum), DropOnCancel{state_});
    co_return co_await std::move(waiting);
}

asio::awaitable<void> ControlConnection::send(Bytes bytes) {
    // A write cut short would corrupt the stream, so the caller's cancellation does not reach it.
    co_await awaitOnStrand(state_->strand, sendOn(state_, std::move(bytes)), nullptr);
}

void ControlConnection::cancel() {
    asio::co_spawn(state_->strand, closeOn(state_, true), asio::detached);
}

void ControlConnection::forceCancel() {
    asio::co_spawn(state_->strand, closeOn(state_, false), asio::detached);
}

asio::awaitable<std::shared_ptr<ControlConnection>> ControlConnection::dial(asio::any_io_executor executor,
                                                                            tcp::endpoint endpoint,
                                                                            ChannelParameters parameters,
                                                                            Duration deadline) {
    auto strand = ControlConnection::Strand(makeNetworkStrand(executor));
    auto dial = std::make_shared<DialState>();
    // A cancelled dial closes what it has open, so the work behind it ends at once.
    auto waiting = awaitOnStrand(
        strand, ControlConnectionOps::dialOnStrand(strand, endpoint, std::move(parameters), deadline, dial),
        CloseDialOnCancel{strand, dial});
    co_return co_await std::move(waiting);
}

// ---------------------------------------------------------------------------------------------------------------

// An accepted handshake in progress: what closes it, on its own strand.
struct AcceptedHandshake {
    ControlConnection::Strand strand;
    std::shared_ptr<DialState> sockets;
};

struct ControlListener::Impl : std::enable_shared_from_this<ControlListener::Impl> {
    Impl(ControlConnection::Strand s, tcp::acceptor a, HandshakeLimits limits)
        : strand(std::move(s))
        , acceptor(std::move(a))
        , slots(limits, "control") {}

    ControlConnection::Strand strand;
    // stop() closes the acceptor from the caller's thread, so that the port is free when it returns; every
    // use of the acceptor holds this mutex.
    std::mutex acceptorMutex;
    tcp::acceptor acceptor;
    bool stopped = false;                   // under acceptorMutex
    asio::any_io_executor base;             // each accepted connection gets a strand of its own on it
    std::shared_ptr<SecureContext> context; // none: plain TCP
    HandshakeSlots<AcceptedHandshake> slots;
    OnConnection onConnection;
};

namespace {

using ListenerImpl = std::shared_ptr<ControlListener::Impl>;

asio::awaitable<std::shared_ptr<ControlConnection>> serverHandshake(std::shared_ptr<SecureContext> context,
                                                                    tcp::socket socket, Duration deadline,
                                                                    std::shared_ptr<DialState> sockets) {
    auto strand = strandOf(socket);
    auto tls = co_await handshake(context, std::move(socket), asio::ssl::stream_base::server, deadline,
                                  std::move(sockets));
    auto identity = SecureContext::identity(tls->native_handle());
    co_return ControlConnectionOps::make(makeState(strand, std::move(context), std::move(tls), nullptr),
                                         std::move(identity));
}

asio::awaitable<void> admit(ListenerImpl impl, tcp::socket socket, uint64_t slot,
                            std::shared_ptr<DialState> sockets) {
    auto executor = socket.get_executor();
    auto [error, connection] = co_await asio::co_spawn(
        executor,
        serverHandshake(impl->context, std::move(socket), impl->slots.limits().deadline, std::move(sockets)),
        asio::as_tuple(asio::use_awaitable));
    impl->slots.release(slot);
    // A failed handshake is the peer's business; the platform would not report it either.
    if (!error && connection && impl->onConnection) impl->onConnection(std::move(connection));
}

// Starts one accept with the acceptor's mutex held, so that it never overlaps stop() closing the acceptor.
struct StartAccept {
    ControlListener::Impl* impl;
    template <typename Handler> void operator()(Handler&& handler) const {
        std::lock_guard lock(impl->acceptorMutex);
        impl->acceptor.async_accept(makeNetworkStrand(impl->base), std::forward<Handler>(handler));
    }
};

bool acceptorClosed(ControlListener::Impl& impl) {
    std::lock_guard lock(impl.acceptorMutex);
    return impl.stopped || !impl.acceptor.is_open();
}

asio::awaitable<void> acceptLoop(ListenerImpl impl) {
    const auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        auto [ec, socket] =
            co_await asio::async_initiate<decltype(token), void(boost::system::error_code, tcp::socket)>(
                StartAccept{impl.get()}, token);
        if (ec == asio::error::operation_aborted || acceptorClosed(*impl)) co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            asio::steady_timer pause(impl->strand, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Asio accepts without close-on-exec.
        setCloseOnExec(socket.native_handle());
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (!impl->context) {
            auto strand = strandOf(socket);
            auto connection = ControlConnectionOps::make(
                makeState(strand, nullptr, nullptr, std::make_shared<tcp::socket>(std::move(socket))),
                std::nullopt);
            if (impl->onConnection) impl->onConnection(std::move(connection));
            continue;
        }
        const auto source = socket.remote_endpoint(ignored).address();
        if (!impl->slots.admits(source)) {
            socket.close(ignored);
            continue;
        }
        auto sockets = std::make_shared<DialState>();
        auto taken = impl->slots.take(source, AcceptedHandshake{strandOf(socket), sockets});
        if (taken.evicted) asio::post(taken.evicted->strand, CloseDial{taken.evicted->sockets});
        asio::co_spawn(impl->strand, admit(impl, std::move(socket), taken.id, std::move(sockets)),
                       asio::detached);
    }
}

} // namespace

std::shared_ptr<ControlListener> ControlListener::make(asio::any_io_executor executor, tcp::endpoint local,
                                                       ChannelParameters parameters, HandshakeLimits limits) {
    if (parameters.secured && parameters.psks.empty())
        throw NetError::listenerFailed("a secured listener needs at least one pre-shared key");
    // Unsecured channels are for this machine only.
    if (!parameters.secured && !local.address().is_loopback())
        throw NetError::listenerFailed("an unsecured listener may only bind a loopback address");
    std::shared_ptr<SecureContext> context;
    if (parameters.secured) context = SecureContext::make(parameters, SecureRole::server);
    auto strand = ControlConnection::Strand(makeNetworkStrand(executor));
    tcp::acceptor acceptor(strand);
    boost::system::error_code ec;
    acceptor.open(local.protocol(), ec);
    // Asio opens sockets without close-on-exec: a program Velto starts must not keep its port.
    if (!ec) setCloseOnExec(acceptor.native_handle());
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(parameters.allowLocalEndpointReuse), ec);
    if (!ec) acceptor.bind(local, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw NetError::listenerFailed(ec.message());
    const uint16_t port = acceptor.local_endpoint(ec).port();
    auto impl = std::make_shared<Impl>(strand, std::move(acceptor), limits);
    impl->base = executor;
    impl->context = std::move(context);
    return std::shared_ptr<ControlListener>(new ControlListener(std::move(impl), port));
}

ControlListener::~ControlListener() {
    stop();
}

void ControlListener::start(OnConnection onConnection) {
    auto impl = impl_;
    auto begin = [impl, onConnection = std::move(onConnection)]() mutable {
        if (acceptorClosed(*impl)) return;
        impl->onConnection = std::move(onConnection);
        asio::co_spawn(impl->strand, acceptLoop(impl), asio::detached);
    };
    asio::dispatch(impl->strand, std::move(begin));
}

void ControlListener::acceptKeys(std::vector<PskEntry> keys) {
    if (impl_->context) impl_->context->acceptKeys(std::move(keys));
}

void ControlListener::stop() {
    // At once, not on the strand: a restart binds the same port right after this returns.
    std::lock_guard lock(impl_->acceptorMutex);
    impl_->stopped = true;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

} // namespace velto
