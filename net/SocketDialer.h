#pragma once

// The dialing side of the two-channel link (the phone's role): control channel, the listener's handshake
// frame, stream channel to the port it names, the nonce announce, then the finished link.

#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/wire/LinkAttempt.h"
#include "net/ControlChannel.h"
#include "net/LinkHandshake.h"
#include "net/NetworkEndpoint.h"
#include "net/SocketTransport.h"
#include "net/TLSParameters.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// Every dial runs under one deadline on `clock`, covering both channels, the handshake and the announce, and
// either returns a working link or fails with one error: NetError (timedOut, handshakeFailed,
// connectionFailed, oversizedFrame) or SecureLinkError::unknownPeer when the listener does not know our
// identity. Nothing is retried. `executor` is the network context; each dial makes its own strand on it.
struct SocketDialer {
    static constexpr std::size_t kHandshakeReadSize = 512;

    // The stream channel goes to the same host text (resolved again) at the handshake's port.
    static boost::asio::awaitable<std::shared_ptr<SocketTransport>>
    connect(boost::asio::any_io_executor executor, SleepClock& clock, std::string host, uint16_t port,
            DialSecurity security, Duration timeout, bool allowPeerToPeer);

    // No restriction on the path. A service endpoint is dialled at its resolved addresses in order; the
    // stream channel goes to the address the control connection reached.
    static boost::asio::awaitable<std::shared_ptr<SocketTransport>>
    connect(boost::asio::any_io_executor executor, SleepClock& clock, NetworkEndpoint endpoint,
            DialSecurity security, Duration timeout, bool allowPeerToPeer);

    // For one kind of link: a control connection whose path the attempt does not accept is refused. No
    // deadline means the attempt's own.
    static boost::asio::awaitable<std::shared_ptr<SocketTransport>>
    connect(boost::asio::any_io_executor executor, SleepClock& clock, NetworkEndpoint endpoint,
            DialSecurity security, LinkAttempt attempt, std::optional<Duration> timeout = std::nullopt,
            std::vector<std::string> prohibiting = {}, std::optional<std::string> requiring = std::nullopt);

    // Reads the listener's handshake frame; bytes beyond its tenth and anything after the frame are dropped.
    static boost::asio::awaitable<LinkHandshake> readHandshake(ControlConnection& control);

    // The parameters of one channel: TLS/DTLS with the key, or plain for loopback only; local endpoint reuse
    // on; peer-to-peer as given.
    static ChannelParameters controlParameters(const DialSecurity& security, bool peerToPeer);
    static ChannelParameters streamParameters(const DialSecurity& security, bool peerToPeer);
};

} // namespace velto
