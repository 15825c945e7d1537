#pragma once

#include "VeltoCore/base/Timestamp.h"
#include "net/DtlsSession.h"
#include "net/HandshakeSlots.h"
#include "net/TLSParameters.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto {

struct DatagramSocket;
struct StreamListenerCore;
struct StreamChannelOps;
class NetError;

// Where a connection hands its datagrams once a link owns it, in place of receive(): on the connection's
// strand, in arrival order, each in storage the receiver lent, so that a steady stream allocates nothing.
class StreamReceiver {
public:
    virtual ~StreamReceiver() = default;
    // Storage for one datagram: its contents do not matter, only its capacity.
    virtual std::vector<uint8_t> storage() = 0;
    virtual void received(std::vector<uint8_t> datagram) = 0;
    // Once, when the connection ends; `failure` is what receive() would throw.
    virtual void ended(const NetError& failure) = 0;
};

// The unreliable lane of a link: datagrams over UDP, secured with DTLS 1.2 and a pre-shared key or (loopback
// only) plain. send(), receive(), cancel() and forceCancel() may be called from any thread.
class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
public:
    using Bytes = std::vector<uint8_t>;

    // The largest datagram accepted for sending: one record within the path MTU whatever suite was agreed
    // (a pointer frame of 64 samples is about 1,060 bytes). OpenSSL would not refuse a larger one itself.
    static constexpr std::size_t kMaximumPayload = 1200;
    // Datagrams received and not yet read; beyond this they are dropped, as the network would.
    static constexpr std::size_t kInboxCapacity = 512;

    ~StreamConnection();

    // The next datagram. Throws NetError::connectionFailed once the connection ended (cancelled, closed by
    // the peer, failed); a cancelled wait throws operation_aborted.
    boost::asio::awaitable<Bytes> receive();
    // Sends one datagram; a full socket buffer drops it silently. Throws NetError::connectionFailed when the
    // connection ended or the datagram is larger than kMaximumPayload.
    boost::asio::awaitable<void> send(Bytes bytes);
    // From now on every datagram goes to `receiver` (held weakly; those received meanwhile are dropped once
    // it is gone) instead of receive(), starting with those already waiting. Also after the connection ended:
    // the receiver is then told at once.
    void deliverTo(std::weak_ptr<StreamReceiver> receiver);
    // Orderly end (DTLS close_notify); a waiting receive fails.
    void cancel();
    // Immediate end.
    void forceCancel();

    bool isSecured() const { return secured_; }
    // The identity whose key the handshake used; nothing on a plain connection.
    std::optional<std::string> pskIdentity() const;
    const boost::asio::ip::udp::endpoint& localEndpoint() const { return local_; }
    const boost::asio::ip::udp::endpoint& remoteEndpoint() const { return peer_; }

    // Opens a connected UDP socket to `endpoint` and, when secured, runs the DTLS handshake (retransmitting
    // on a 100 ms doubling timer) within `deadline`. Throws NetError::timedOut when it does not finish in
    // time (a wrong key is never refused, it only stalls), SecureLinkError::unknownPeer when the listener
    // does not know our identity, NetError::handshakeFailed otherwise. Cancelling the caller ends it at once.
    static boost::asio::awaitable<std::shared_ptr<StreamConnection>>
    dial(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint endpoint,
         ChannelParameters parameters, Duration deadline);

private:
    friend struct StreamChannelOps;
    friend struct StreamListenerCore;
    friend class StreamListener;
    enum class Role { client, server };

    StreamConnection(boost::asio::any_io_executor strand, std::shared_ptr<DatagramSocket> socket,
                     boost::asio::ip::udp::endpoint peer, Role role, std::unique_ptr<DtlsSession> session);

    // All on the strand. `datagram` is read during the call, never kept; none just moves the handshake on.
    void advance(std::optional<std::span<const uint8_t>> datagram);
    void attach(std::weak_ptr<StreamReceiver> receiver);
    void tellEnded();
    Bytes storage(StreamReceiver* receiver);
    void armRetransmit();
    void retransmitDue();
    void startDeadline(Duration deadline);
    void finishHandshake(std::exception_ptr error);
    void end(std::string reason, bool sayGoodbye);
    void detach();
    void sendLocked(std::vector<Bytes>& out);

    boost::asio::any_io_executor strand_;
    std::shared_ptr<DatagramSocket> socket_;
    boost::asio::ip::udp::endpoint peer_;
    boost::asio::ip::udp::endpoint local_;
    Role role_;
    bool secured_;
    std::weak_ptr<StreamListenerCore> owner_;

    mutable std::mutex mutex_;
    std::unique_ptr<DtlsSession> session_;
    bool established_ = false;
    bool ended_ = false;
    std::string endReason_;
    std::optional<std::string> identity_;

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)> inbox_;
    // Strand only.
    boost::asio::steady_timer retransmit_;
    boost::asio::steady_timer deadline_;
    std::function<void(std::exception_ptr)> onHandshake_;
    // Decrypted datagrams on their way to the inbox or the receiver; kept so its capacity is reused.
    std::vector<Bytes> received_;
    std::weak_ptr<StreamReceiver> receiver_;
    bool attached_ = false;
    bool toldEnd_ = false;
};

// One UDP socket for every peer of a listener, demultiplexed by the peer's address. Secured: a peer gets
// state only after a valid DTLS cookie, and handshakes run within the limits' deadline and share their slots
// as HandshakeSlots says (an address over its share is ignored; when every slot is taken the oldest
// handshake is dropped). Plain (loopback only): each new peer address becomes a connection, its first
// datagram the first one received.
class StreamListener {
public:
    using OnConnection = std::function<void(std::shared_ptr<StreamConnection>)>;

    // Binds the endpoint without receiving yet. Secured parameters without a key are refused. Throws
    // NetError::listenerFailed.
    static std::shared_ptr<StreamListener> make(boost::asio::any_io_executor executor,
                                                boost::asio::ip::udp::endpoint local,
                                                ChannelParameters parameters, HandshakeLimits limits = {});
    ~StreamListener();

    uint16_t port() const { return port_; }
    // Starts receiving; each connection whose handshake finished goes to `onConnection` on the listener's
    // strand.
    void start(OnConnection onConnection);
    // No new peers are taken; connections already handed out keep the socket until they end.
    void stop();
    // Accepts these keys too, from the next handshake on (nothing changes on a plain listener).
    void acceptKeys(std::vector<PskEntry> keys);

private:
    StreamListener(std::shared_ptr<StreamListenerCore> core, uint16_t port)
        : core_(std::move(core))
        , port_(port) {}
    std::shared_ptr<StreamListenerCore> core_;
    uint16_t port_;
};

// Marks UDP traffic of an interactive-voice channel as Expedited Forwarding (DSCP 46). Exposed for tests.
int streamTrafficClass(ServiceClass serviceClass);

} // namespace velto
