#pragma once

// One Bluetooth LE peer as an unsealed link with two lanes: a length-framed byte stream over the reliable
// channel characteristic, and the unreliable channel where every write or notification is one datagram.
// The link knows nothing of the radio: its maker (the desktop's GATT server or the central dialer) hands it
// three closures for the outbound side and feeds its inbound side with what arrives.

#include "VeltoCore/link/DatagramQueue.h"
#include "VeltoCore/link/Transport.h"
#include "net/LinkPath.h"
#include "net/StreamFramer.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace velto {

class BLERawLink final : public Transport, public PathReporting {
public:
    using Bytes = std::vector<uint8_t>;

    // The maker's outbound side, called outside the link's locks from whichever task sends or ends it.
    struct Plumbing {
        // Framed bytes of the reliable stream; returns once the maker has handed all of them to the radio.
        std::function<asio::awaitable<void>(Bytes)> sendReliable;
        // One datagram; returns at once. The maker may drop it.
        std::function<void(Bytes)> sendUnreliable;
        // The link has ended: true for a close, false for an abort or a broken stream.
        std::function<void(bool closed)> end;
    };

    BLERawLink(std::string peerName, Plumbing plumbing);

    // Reliable: frames the bytes (4-byte little-endian length, then the bytes) and waits for the maker.
    // Unreliable: hands the bytes over as they are. Throws TransportError::closed once the link has ended.
    asio::awaitable<void> sendDatagram(Datagram datagram) override;
    // The next inbound datagram; once the inbound side has finished and drained, TransportError::closed.
    asio::awaitable<Datagram> receive() override;
    // The first close or abort tells the maker once; datagrams already received stay readable after a close.
    asio::awaitable<void> close() override;
    asio::awaitable<void> abort() override;

    // Bluetooth, the peer's name as the remote address; the same for the whole life of the link.
    LinkPath path() const override;
    const std::string& peerName() const { return peerName_; }

    // Bytes of the reliable stream as they arrived; every frame they complete becomes one reliable datagram.
    // A frame announcing more than the framer allows ends the link: the stream cannot be resynchronised, and
    // waiting for the rest would buffer without limit.
    void receiveReliable(std::span<const uint8_t> bytes);
    // One unreliable datagram.
    void receiveUnreliable(Bytes bytes);
    // The maker's peer is gone: receivers drain what arrived, then fail with TransportError::closed.
    void finishInbound();

private:
    // Marks the link ended; true when this call did.
    bool markEnded();

    const Plumbing plumbing_;
    const std::string peerName_;
    DatagramQueue inbox_;
    std::mutex framerMutex_;
    StreamFramer framer_;
    bool framingBroken_ = false;
    std::mutex endedMutex_;
    bool ended_ = false;
};

} // namespace velto
