#pragma once

// The asynchronous interface every link implements, and what a link carries: datagrams on two lanes.

#include "VeltoCore/base/VeltoError.h"
#include "VeltoCore/wire/MessageType.h"
#include "VeltoCore/wire/Payload.h"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace velto {

namespace asio = boost::asio;

struct Datagram {
    Channel channel = Channel::reliable;
    std::vector<uint8_t> bytes;

    Datagram() = default;
    Datagram(Channel channel, std::vector<uint8_t> bytes)
        : channel(channel)
        , bytes(std::move(bytes)) {}
    // The datagram that carries `packet` encoded at `version`, on the lane of the packet's kind.
    Datagram(const Packet& packet, uint8_t version);

    bool operator==(const Datagram&) const = default;
};

class TransportError : public VeltoError {
public:
    enum class Kind : uint8_t { closed, unreachable, backpressureDropped };

    static TransportError closed() { return TransportError(Kind::closed); }
    static TransportError unreachable() { return TransportError(Kind::unreachable); }
    static TransportError backpressureDropped() { return TransportError(Kind::backpressureDropped); }

    Kind kind() const { return kind_; }
    bool operator==(const TransportError& other) const { return kind_ == other.kind_; }

private:
    explicit TransportError(Kind kind);
    Kind kind_;
};

// Links are shared (held by shared_ptr) by the hub, the pump and the watchdogs, and every operation may be
// called from several tasks at once.
//
// close() and abort() never fail, but like any co_await they throw at once in a task that has already been
// cancelled: teardown after a cancellation first turns that off with
//     co_await asio::this_coro::throw_if_cancelled(false);
class Transport {
public:
    virtual ~Transport() = default;

    // Hands the bytes to the link on the datagram's lane. Reliable datagrams arrive in order or the link
    // fails; unreliable ones may be lost or reordered by the medium.
    virtual asio::awaitable<void> sendDatagram(Datagram datagram) = 0;
    // Encodes at wire version 10 and sends on the lane of the packet's kind.
    virtual asio::awaitable<void> sendPacket(Packet packet);
    // The next inbound datagram in arrival order. After close() it still returns what was buffered, then
    // throws TransportError::closed; after abort() it throws at once.
    virtual asio::awaitable<Datagram> receive() = 0;
    // Orderly shutdown: a waiting receive() ends once the buffer is empty; later inbound datagrams are
    // dropped.
    virtual asio::awaitable<void> close() = 0;
    // Immediate teardown: like close(), and every buffered inbound datagram is discarded.
    virtual asio::awaitable<void> abort() = 0;
    // Gives back the storage of a datagram this link delivered, once its bytes have been read, so that the
    // link can receive into it again instead of allocating. Links that keep no buffers let it go; wrappers
    // pass it on to the link they wrap. Never give back bytes that are still in use.
    virtual void recycle(std::vector<uint8_t>&& storage) noexcept { std::vector<uint8_t>().swap(storage); }

    // The next datagram, decoded. Throws what receive() throws, the decoder's ProtocolError, or
    // ProtocolError::wrongChannel for a kind that arrived on the other lane (the datagram is consumed either
    // way).
    asio::awaitable<Packet> receivePacket();
    // The same into `into`, reusing its storage (a steady stream of pointer frames then decodes without
    // allocating), and the datagram's bytes go back to the link once decoded (recycle()). After a failure
    // `into` holds some valid packet, not necessarily the old one.
    asio::awaitable<void> receivePacket(Packet& into);
};

} // namespace velto

template <> struct std::hash<velto::Datagram> {
    std::size_t operator()(const velto::Datagram& d) const noexcept {
        std::size_t h = std::hash<uint8_t>{}(uint8_t(d.channel));
        auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(d.bytes.size());
        for (uint8_t b : d.bytes)
            mix(b);
        return h;
    }
};
