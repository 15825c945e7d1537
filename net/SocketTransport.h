#pragma once

#include "VeltoCore/link/DatagramQueue.h"
#include "VeltoCore/link/Transport.h"
#include "VeltoCore/runtime/TaskBox.h"
#include "net/ControlChannel.h"
#include "net/LinkPath.h"
#include "net/StreamChannel.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velto {

// One live two-channel link: frames on the control connection are reliable datagrams, datagrams on the stream
// connection unreliable ones. Two receive pumps feed one inbox. The control pump holds the link until it
// ends, so the owner must close or abort every link. The stream pump is the stream connection itself: it
// hands each decrypted datagram to the inbox on the thread that received it, in storage recycled from the
// datagrams the reader gave back, so the link's reader (waiting in receive()) resumes there too.
class SocketTransport final : public Transport,
                              public PathReporting,
                              public StreamReceiver,
                              public std::enable_shared_from_this<SocketTransport> {
public:
    static constexpr std::size_t kControlReadSize = 65'536;
    // Datagram storage kept for reuse: enough for a burst the reader has not caught up with yet.
    static constexpr std::size_t kSpareBuffers = 16;
    // The capacity given to new storage: more than any datagram a phone sends, so reused storage never
    // grows.
    static constexpr std::size_t kStorageCapacity = 2048;

    // The pumps run on a strand of `executor`'s context (the listener's or the dialler's); `keepAlive` lives
    // as long as the link.
    static std::shared_ptr<SocketTransport> make(std::shared_ptr<ControlConnection> control,
                                                 std::shared_ptr<StreamConnection> stream,
                                                 boost::asio::any_io_executor executor,
                                                 std::shared_ptr<void> keepAlive = nullptr);

    // Reliable: one frame on the control connection; unreliable: one datagram on the stream connection.
    // Throws NetError::connectionFailed.
    asio::awaitable<void> sendDatagram(Datagram datagram) override;
    asio::awaitable<Datagram> receive() override;
    // Stops the pumps, ends the control connection in order and the stream connection; what was received
    // stays readable.
    asio::awaitable<void> close() override;
    // Stops the pumps, drops the control connection at once, ends the stream connection and discards what
    // was received.
    asio::awaitable<void> abort() override;
    // Kept for the stream connection to receive into.
    void recycle(std::vector<uint8_t>&& storage) noexcept override;

    // Starts the control and the stream pump; called once, right after make().
    void startPumps();

    // The way the control connection takes right now.
    LinkPath path() const override;
    // The interfaces available on the control connection's path.
    std::vector<NetworkPath::Interface> currentPathInterfaces() const;

    // Whether the control connection has ended (the peer closed it, it failed, or it was closed here): the
    // link can carry nothing more.
    bool controlEnded() const { return controlEnded_; }

    const std::shared_ptr<ControlConnection>& control() const { return control_; }
    const std::shared_ptr<StreamConnection>& stream() const { return stream_; }
    const DatagramQueue& inbox() const { return inbox_; }

private:
    SocketTransport(std::shared_ptr<ControlConnection> control, std::shared_ptr<StreamConnection> stream,
                    boost::asio::any_io_executor executor, std::shared_ptr<void> keepAlive);
    static asio::awaitable<void> controlPump(std::weak_ptr<SocketTransport> weak);
    // The stream pump, called by the stream connection on its strand.
    std::vector<uint8_t> storage() override;
    void received(std::vector<uint8_t> datagram) override;
    void ended(const NetError& failure) override;

    const std::shared_ptr<ControlConnection> control_;
    const std::shared_ptr<StreamConnection> stream_;
    DatagramQueue inbox_;
    const boost::asio::any_io_executor executor_;
    TaskBox pumps_;
    const std::shared_ptr<void> keepAlive_;
    // Set by close() and abort(): the pumps' reads then fail on purpose and are not logged as failures.
    std::atomic<bool> ending_{false};
    std::atomic<bool> controlEnded_{false};
    std::mutex spareMutex_;
    std::vector<std::vector<uint8_t>> spare_;
    // The last path() and the interface list generation it was described from.
    mutable std::mutex pathMutex_;
    mutable std::optional<std::pair<uint64_t, LinkPath>> described_;
};

// The path the control connection takes right now.
NetworkPath currentPath(const ControlConnection& control);

// The path of a link that reports one, looking through one version-limited wrapper; nothing otherwise.
std::optional<LinkPath> reportedPath(const std::shared_ptr<Transport>& transport);

// The socket link behind a transport, looking through one version-limited wrapper; nothing for other links.
std::shared_ptr<SocketTransport> underlyingSocket(const std::shared_ptr<Transport>& transport);

} // namespace velto
