#pragma once

#include "VeltoCore/base/Timestamp.h"
#include "net/HandshakeSlots.h"
#include "net/SecureContext.h"
#include "net/TLSParameters.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

struct ControlConnectionState;

// The reliable lane of a link: a byte stream over TCP, secured with TLS and a pre-shared key or (loopback
// only) plain. Every member may be called from any thread; the connection runs on its own strand. Writes go
// out one at a time in the order they were handed over.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
public:
    using Bytes = std::vector<uint8_t>;
    // An executor that is a strand of the network context.
    using Strand = boost::asio::any_io_executor;

    ~ControlConnection();

    // The next 1 to `maximum` bytes; empty at the end of the stream (the peer closed). Throws
    // NetError::connectionFailed on a failure or once the connection is cancelled.
    boost::asio::awaitable<Bytes> receive(std::size_t maximum);
    // Hands the whole buffer to the connection. Throws NetError::connectionFailed.
    boost::asio::awaitable<void> send(Bytes bytes);
    // Orderly end: TLS close_notify, then the socket is shut down. Pending operations fail.
    void cancel();
    // Immediate end: the socket is closed without a TLS goodbye.
    void forceCancel();

    bool isSecured() const;
    // The identity whose key the handshake used; nothing on a plain connection.
    const std::optional<std::string>& pskIdentity() const { return identity_; }
    const boost::asio::ip::tcp::endpoint& localEndpoint() const { return local_; }
    const boost::asio::ip::tcp::endpoint& remoteEndpoint() const { return remote_; }

    // Opens a connection to `endpoint` and, when the parameters are secured, runs the client handshake within
    // `deadline`. Throws NetError::handshakeFailed when the connection or handshake is refused,
    // SecureLinkError::unknownPeer when the listener does not know our identity, NetError::timedOut when the
    // handshake does not finish in time. Cancelling the caller closes the socket at once.
    static boost::asio::awaitable<std::shared_ptr<ControlConnection>>
    dial(boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint endpoint,
         ChannelParameters parameters, Duration deadline);

private:
    friend class ControlListener;
    friend struct ControlConnectionOps;
    ControlConnection(std::shared_ptr<ControlConnectionState> state, std::optional<std::string> identity);

    std::shared_ptr<ControlConnectionState> state_;
    std::optional<std::string> identity_;
    boost::asio::ip::tcp::endpoint local_;
    boost::asio::ip::tcp::endpoint remote_;
};

// Accepts control connections: TLS with the parameters' keys, or plain TCP. TLS handshakes run within the
// limits' deadline and share their slots as HandshakeSlots says: a connection from an address that already
// holds its share is closed at once, and when every slot is taken the oldest handshake is dropped.
class ControlListener : public std::enable_shared_from_this<ControlListener> {
public:
    using OnConnection = std::function<void(std::shared_ptr<ControlConnection>)>;

    // Binds the endpoint (address reuse on) without accepting yet. Secured parameters without a key are
    // refused: such a listener could never admit anyone. Throws NetError::listenerFailed.
    static std::shared_ptr<ControlListener> make(boost::asio::any_io_executor executor,
                                                 boost::asio::ip::tcp::endpoint local,
                                                 ChannelParameters parameters, HandshakeLimits limits = {});
    ~ControlListener();

    uint16_t port() const { return port_; }
    // Accepts until stop(); each finished connection goes to `onConnection`, called on the listener's strand.
    void start(OnConnection onConnection);
    // Stops accepting. The port is free when this returns, so a new listener may bind it at once; connections
    // already handed out are not touched.
    void stop();
    // Accepts these keys too, from the next handshake on (nothing changes on a plain listener).
    void acceptKeys(std::vector<PskEntry> keys);

    struct Impl;

private:
    explicit ControlListener(std::shared_ptr<Impl> impl, uint16_t port)
        : impl_(std::move(impl))
        , port_(port) {}
    std::shared_ptr<Impl> impl_;
    uint16_t port_;
};

} // namespace velto
