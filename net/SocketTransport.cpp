/*
 * Presents a control connection and a stream connection as one transport of datagrams marked with
 * their channel. Sends go straight to the connection for the channel; incoming data from both
 * meets in `inbox_`, which receive() pops. A coroutine cuts the control bytes into frames, while
 * the stream connection hands its datagrams over through received(). startPumps() has to follow
 * make() before anything arrives. The end of the control side finishes the inbox and so the link,
 * whereas a stream failure alone is only logged. close() and abort() set `ending_` first to keep
 * the resulting read errors out of the log.
 */
#include "net/SocketTransport.h"

#include "VeltoCore/link/NegotiatedTransport.h"
#include "net/InterfaceList.h"
#include "net/NetError.h"
#include "net/NetworkStrand.h"
#include "net/StreamFramer.h"
#include "net/VeltoLog.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace velto {

namespace {

// Awaited from the pump, this runs on the same coroutine thread and therefore sees the pump's own
// cancellation state.
asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

} // namespace

SocketTransport::SocketTransport(std::shared_ptr<ControlConnection> control,
                                 std::shared_ptr<StreamConnection> stream, asio::any_io_executor executor,
                                 std::shared_ptr<void> keepAlive)
    : control_(std::move(control))
    , stream_(std::move(stream))
    , executor_(std::move(executor))
    , keepAlive_(std::move(keepAlive)) {
    // recycle() is noexcept and pushes only while fewer than kSpareBuffers are held, so with this
    // room reserved its push_back never has to allocate.
    spare_.reserve(kSpareBuffers);
}

std::shared_ptr<SocketTransport> SocketTransport::make(std::shared_ptr<ControlConnection> control,
                                                       std::shared_ptr<StreamConnection> stream,
                                                       asio::any_io_executor executor,
                                                       std::shared_ptr<void> keepAlive) {
    return std::shared_ptr<SocketTransport>(new SocketTransport(std::move(control), std::move(stream),
                                                                std::move(executor), std::move(keepAlive)));
}

void SocketTransport::startPumps() {
    // The control pump touches only the inbox and the connection, both safe from any thread.
    const asio::any_io_executor strand = makeUnnestedStrand(executor_);
    // Taken here and not in the constructor, because weak_from_this() needs a shared_ptr that
    // already owns the object.
    std::weak_ptr<SocketTransport> weak = weak_from_this();
    pumps_.add(TaskHandle::spawn(strand, "control pump", controlPump(weak), VeltoLog::transport));
    stream_->deliverTo(weak);
}

asio::awaitable<void> SocketTransport::controlPump(std::weak_ptr<SocketTransport> weak) {
    // Held for the whole loop, so a running pump keeps the transport alive. Dropping the last
    // outside reference does not end it; close(), abort() or the end of the control connection
    // does.
    auto self = weak.lock();
    if (!self) co_return;
    // Lives across reads because TCP keeps no message boundaries: one chunk may hold several
    // frames or only part of one.
    StreamFramer framer;
    while (!co_await isCancelled()) {
        std::vector<uint8_t> chunk;
        // The outcome is carried out of the handlers in these variables, because co_await is not
        // allowed inside a catch block and the check below needs it.
        std::string failure;
        bool cancelled = false;
        try {
            chunk = co_await self->control_->receive(kControlReadSize);
        } catch (const NetError& e) {
            failure = e.description();
        } catch (const boost::system::system_error&) {
            cancelled = true;
        }
        if (cancelled) break;
        if (!failure.empty()) {
            // Closing the link cancels the read too; that is not worth an error line.
            if (!self->ending_ && !co_await isCancelled())
                VeltoLog::transport("control pump ended: " + failure);
            break;
        }
        if (chunk.empty()) {
            VeltoLog::transport("control: closed by peer (EOF)");
            break;
        }
        std::vector<std::vector<uint8_t>> frames;
        try {
            // If this throws, `frames` stays empty, so nothing from this chunk is delivered and
            // the link ends.
            frames = framer.ingest(chunk);
        } catch (const NetError& e) {
            VeltoLog::transport("control pump ended: " + e.description());
            break;
        }
        for (auto& frame : frames)
            self->inbox_.push(Datagram(Channel::reliable, std::move(frame)));
    }
    // Set before the inbox finishes, so a reader that learns of the end from the inbox already
    // finds it true.
    self->controlEnded_ = true;
    self->inbox_.finish();
}

// A reused buffer comes back with the size, contents and capacity it was recycled with; only a new
// one is sure to be empty with kStorageCapacity reserved. The allocation happens outside the lock.
std::vector<uint8_t> SocketTransport::storage() {
    {
        std::lock_guard lock(spareMutex_);
        if (!spare_.empty()) {
            std::vector<uint8_t> bytes = std::move(spare_.back());
            spare_.pop_back();
            return bytes;
        }
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(kStorageCapacity);
    return bytes;
}

void SocketTransport::recycle(std::vector<uint8_t>&& storage) noexcept {
    // A moved-from vector usually has no capacity; keeping it would use up a slot without saving
    // an allocation.
    if (storage.capacity() == 0) return;
    std::vector<uint8_t> surplus;
    {
        std::lock_guard lock(spareMutex_);
        if (spare_.size() < kSpareBuffers) {
            spare_.push_back(std::move(storage));
            return;
        }
        surplus.swap(storage); // freed outside the lock
    }
}

void SocketTransport::received(std::vector<uint8_t> datagram) {
    // An empty datagram carries nothing.
    if (datagram.empty()) {
        recycle(std::move(datagram));
        return;
    }
    // The pump waiting for it, if any, runs here and now: the connection holds no lock while it delivers.
    inbox_.pushHere(Datagram(Channel::unreliable, std::move(datagram)));
}

void SocketTransport::ended(const NetError& failure) {
    // A failing stream lane alone does not end the link. Closing the link ends the connection too; that is
    // not worth an error line.
    if (!ending_) VeltoLog::transport("stream pump ended: " + failure.description());
}

// Not a coroutine itself, so the framing is done at the call and not when the result is awaited.
// Only control bytes need a frame, since a UDP datagram keeps its own boundaries.
asio::awaitable<void> SocketTransport::sendDatagram(Datagram datagram) {
    // The connection's send itself, without a coroutine of our own around it.
    if (datagram.channel == Channel::reliable) return control_->send(StreamFramer::frame(datagram.bytes));
    return stream_->send(std::move(datagram.bytes));
}

asio::awaitable<Datagram> SocketTransport::receive() {
    return inbox_.pop();
}

// As a coroutine it does nothing until awaited, and then runs through without suspending.
asio::awaitable<void> SocketTransport::close() {
    VeltoLog::transport("transport: close()");
    ending_ = true;
    pumps_.cancelAll();
    control_->cancel();
    stream_->cancel();
    inbox_.finish();
    co_return;
}

// Same order as close(), but the control connection is force-cancelled and the inbox aborted
// instead of finished.
asio::awaitable<void> SocketTransport::abort() {
    VeltoLog::transport("transport: abort()");
    ending_ = true;
    pumps_.cancelAll();
    control_->forceCancel();
    stream_->cancel();
    inbox_.abort();
    co_return;
}

NetworkPath currentPath(const ControlConnection& control) {
    auto endpoint = [](const boost::asio::ip::tcp::endpoint& e) -> std::optional<NetworkPath::Endpoint> {
        if (e.port() == 0 && e.address().is_unspecified()) return std::nullopt;
        return NetworkPath::Endpoint{e.address().to_string(), e.port()};
    };
    return NetworkPath::current(endpoint(control.remoteEndpoint()), endpoint(control.localEndpoint()));
}

LinkPath SocketTransport::path() const {
    // The endpoints of a connection never change, so the path changes only with the interface list. The
    // generation is read first: a list that changes meanwhile is described again at the next call.
    const uint64_t generation = InterfaceList::shared().current()->generation;
    std::lock_guard lock(pathMutex_);
    // Suppose generation 4 is read and the list moves to 5 before describe() runs. The result is
    // stored under 4, the next call reads 5, and the mismatch forces a new description. Reading
    // the generation afterwards could file an old description under 5 and keep it.
    if (!described_ || described_->first != generation)
        described_.emplace(generation, LinkPath::describe(currentPath(*control_)));
    return described_->second;
}

// Not cached, unlike path(): each call works the path out again.
std::vector<NetworkPath::Interface> SocketTransport::currentPathInterfaces() const {
    return currentPath(*control_).availableInterfaces;
}

// Looks through one negotiated wrapper. A null transport, or one that does not report a path,
// gives nullopt, because the pointer casts pass null through.
std::optional<LinkPath> reportedPath(const std::shared_ptr<Transport>& transport) {
    std::shared_ptr<Transport> examined = transport;
    if (auto negotiated = std::dynamic_pointer_cast<NegotiatedTransport>(transport))
        examined = negotiated->underlying();
    if (auto reporting = std::dynamic_pointer_cast<PathReporting>(examined)) return reporting->path();
    return std::nullopt;
}

// Null when the transport, or the one inside a negotiated wrapper, is not a socket transport.
std::shared_ptr<SocketTransport> underlyingSocket(const std::shared_ptr<Transport>& transport) {
    if (auto negotiated = std::dynamic_pointer_cast<NegotiatedTransport>(transport))
        return std::dynamic_pointer_cast<SocketTransport>(negotiated->underlying());
    return std::dynamic_pointer_cast<SocketTransport>(transport);
}

} // namespace velto
