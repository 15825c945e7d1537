#pragma once

// A simulated phone: the dialing side of the link assembled from the shared pieces. It discovers desktops,
// pairs with a typed code, dials as a paired phone, keeps the session alive (heartbeats, clock-sync answers),
// streams scripted touch and reports every packet the desktop pushes.

#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/link/ConnectionMachine.h"
#include "VeltoCore/link/ReconnectBackoff.h"
#include "VeltoCore/link/SessionPump.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoCore/wire/Payload.h"
#include "net/DiscoveredMac.h"
#include "net/ServiceBrowserBackend.h"
#include "security/EnrolmentClient.h"
#include "tools/GestureScript.h"
#include "tools/PhoneError.h"
#include "tools/PhoneKeyFile.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// Where the desktop's control channel listens.
struct DesktopAddress {
    std::string host;
    uint16_t port = 0;

    // The first address a discovered desktop resolved to; none when it resolved to nothing.
    static std::optional<DesktopAddress> from(const DiscoveredMac& desktop);
    bool operator==(const DesktopAddress&) const = default;
};

struct PhoneOptions {
    std::string deviceName = "velto-phone";
    Size2 surfaceSize{390, 844};
    uint8_t wireVersion = 10;
    // Covers both channels and the link handshake.
    Duration dialTimeout = std::chrono::seconds(5);
    // Each answer of the desktop during hello and enrolment must arrive within this.
    Duration handshakeTimeout = std::chrono::seconds(8);
    Duration heartbeatInterval = std::chrono::milliseconds(250);
    // No packet from the desktop for this long counts as a lost link (it answers every heartbeat).
    Duration silenceTimeout = std::chrono::seconds(3);
    ReconnectBackoff backoff{std::chrono::milliseconds(250), std::chrono::seconds(4), 2.0};
    // Reconnects tried in a row before keepAlive() gives up.
    int64_t maximumReconnects = 5;
    bool allowPeerToPeer = false;
};

// Summary of one streamed script.
struct StreamReport {
    std::size_t pointerFrames = 0;
    std::size_t scrollFrames = 0;
    std::size_t boundaries = 0;
    bool operator==(const StreamReport&) const = default;
};

// A burst of presses on one deck key, each followed by a request for the deck page it is on, the way a thumb
// hammering a key while the deck redraws looks to the desktop.
struct BurstOptions {
    uint8_t slot = 0;
    uint8_t page = 0;
    std::size_t presses = 100;
    // Between one press and the next; zero sends them back to back.
    Duration gap = Duration::zero();
    // How long the desktop may take to answer them all, counted from the first press.
    Duration answerBound = std::chrono::seconds(30);
};

// What the desktop made of a burst. A press counts as answered when the page requested after it has come
// back; answers are matched to requests in order, each the first page to arrive after its request left.
struct BurstReport {
    std::size_t presses = 0;
    std::size_t answered = 0;
    // Running marks the desktop sent meanwhile: it sends them after carrying out each action-key press.
    std::size_t marks = 0;
    // From the first press leaving to the last answer arriving; the bound when not all were answered.
    Duration untilAnswered{};
    // Each answered press's wait, its request leaving to its page arriving.
    Duration medianAnswer{};
    Duration slowestAnswer{};
    // The longest the desktop stayed silent (heartbeat answers included) while the burst was under way.
    Duration longestSilence{};
    // The session is still up at the end.
    bool connected = false;
};

class PhoneSimulator : public std::enable_shared_from_this<PhoneSimulator> {
public:
    // Every packet the desktop sends after the link is up (handshake replies included), with its arrival
    // stamp. Runs on the simulator's executor; must not block.
    using PacketObserver = std::function<void(const Packet&, LocalTimestamp)>;
    // Each pointer frame just before it goes on the wire: the packet carries its sequence number and its
    // send stamp (nanoseconds of the simulator's timestamp source).
    using FrameObserver = std::function<void(const Packet&)>;

    // All members are called from coroutines running on the simulator's executor (observers are called there
    // too). `executor` must be serial (a strand or a single-threaded io_context); every task of the simulator
    // runs on it. Without a clock or timestamps the product's MonotonicClock and SystemTimestampSource are
    // used.
    static std::shared_ptr<PhoneSimulator> make(boost::asio::any_io_executor executor,
                                                PhoneOptions options = {},
                                                std::shared_ptr<SleepClock> clock = nullptr,
                                                std::shared_ptr<const TimestampSource> timestamps = nullptr);
    ~PhoneSimulator();

    // Observers are called until disconnect() has returned: what they capture must live that long.
    void setPacketObserver(PacketObserver observer);
    void setFrameObserver(FrameObserver observer);

    // Browses "_velto._tcp" through `backend` (the Avahi one in the executable) for `browseFor` and returns
    // the desktops seen at its end. Throws PhoneError::noDesktop when the system refuses the browse.
    static boost::asio::awaitable<std::vector<DiscoveredMac>>
    discover(SleepClock& clock, Duration browseFor, std::shared_ptr<ServiceBrowserBackend> backend);

    // Pairs with the code shown on the desktop; `desktopDeviceID` is the one it advertises. A fresh phone
    // identifier is drawn unless one is given. The link used for pairing is closed afterwards. Throws
    // PhoneError (invalidCode, refused, unreachable, handshakeFailed).
    boost::asio::awaitable<PhoneKey> pair(DesktopAddress address, IdempotencyKey desktopDeviceID,
                                          std::string code,
                                          std::optional<IdempotencyKey> phoneDeviceID = std::nullopt);
    // The same, then saves the key to `keyFile`. A phone that pairs again with the desktop its key file names
    // keeps its identifier, as a phone does.
    boost::asio::awaitable<PhoneKey> pairAndSave(DesktopAddress address, IdempotencyKey desktopDeviceID,
                                                 std::string code, std::filesystem::path keyFile);

    // Dials as a paired phone, proves its identity and starts the session (receive loop, heartbeats).
    // Returns once the desktop has accepted. Throws PhoneError (refused, unreachable, handshakeFailed).
    boost::asio::awaitable<void> connect(DesktopAddress address, PhoneKey key);
    bool isConnected() const;
    ConnectionState state() const { return machine_.state; }

    // Keeps the session for `duration` (or until cancelled), reconnecting after a link loss as the
    // connection machine and the backoff decide. Throws PhoneError::gaveUp after maximumReconnects failed
    // attempts in a row.
    boost::asio::awaitable<void> keepAlive(Duration duration);

    // Plays `script` at `framesPerSecond` through the gesture frame builder. Throws PhoneError::notConnected
    // or the link's failure.
    boost::asio::awaitable<StreamReport> stream(GestureScript script, double framesPerSecond = 120);
    // `count` pointer frames of one gesture along a small circle, `samplesPerFrame` samples each (1 to the
    // frame's maximum), paced at `framesPerSecond`; zero or less sends them back to back.
    boost::asio::awaitable<StreamReport> streamFrames(std::size_t count, double framesPerSecond,
                                                      std::size_t samplesPerFrame = 1);

    // Sends one message on the live link, such as a deck key press. Throws PhoneError::notConnected or the
    // link's failure.
    boost::asio::awaitable<void> send(Payload payload);

    // Presses a deck key again and again (see BurstOptions) and waits, within the bound, for every press to
    // be answered. The key is pressed under the deck generation last received; the page is asked for once
    // first so there is one. Throws PhoneError::notConnected or the link's failure.
    boost::asio::awaitable<BurstReport> pressBurst(BurstOptions options);
    // For each request in order, the arrival of the first page after it left and after the answer to the
    // request before it; the list ends at the first request still unanswered.
    static std::vector<SleepInstant> answerArrivals(std::span<const SleepInstant> asked,
                                                    std::span<const SleepInstant> pages);

    // Says goodbye, stops the session's tasks and closes the link. Safe when not connected.
    boost::asio::awaitable<void> disconnect();

    // The pump of the live session; empty when not connected.
    std::optional<SessionPump> pump() const { return pump_; }
    const PhoneOptions& options() const { return options_; }

    // One line naming a packet's kind and its main values, e.g. "heartbeatAck token=3".
    static std::string summary(const Packet& packet);

private:
    struct Observers;
    struct Session;

    PhoneSimulator(boost::asio::any_io_executor executor, PhoneOptions options,
                   std::shared_ptr<SleepClock> clock, std::shared_ptr<const TimestampSource> timestamps);

    boost::asio::awaitable<std::shared_ptr<Transport>> dial(DesktopAddress address, const SymmetricKey& key);
    // Sends the hello and answers the desktop until the enrolment client gives its verdict.
    boost::asio::awaitable<EnrolmentClient::Step> enrol(std::shared_ptr<Transport> link,
                                                        std::shared_ptr<OutboundSequencer> sequencer,
                                                        EnrolmentClient client, IdempotencyKey phoneDeviceID);
    // One attempt as a paired phone, driving the connection machine from `connecting`.
    boost::asio::awaitable<void> attempt();
    // Feeds the connection machine one event and carries out its effects.
    boost::asio::awaitable<void> apply(ConnectionEvent event);
    boost::asio::awaitable<void> endLink(bool orderly);
    boost::asio::awaitable<void> sendFrame(Payload payload, StreamReport& report);

    boost::asio::any_io_executor executor_;
    PhoneOptions options_;
    std::shared_ptr<SleepClock> clock_;
    std::shared_ptr<const TimestampSource> timestamps_;
    std::shared_ptr<Observers> observers_;
    ConnectionMachine machine_;
    std::optional<int64_t> scheduledAttempt_;
    std::shared_ptr<Transport> link_;
    std::shared_ptr<Session> session_;
    std::optional<SessionPump> pump_;
    std::optional<DesktopAddress> address_;
    std::optional<PhoneKey> key_;
    bool orderlyClose_ = false;
    uint32_t lastGeneration_ = 0;
};

} // namespace velto
