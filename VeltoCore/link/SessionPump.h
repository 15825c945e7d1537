#pragma once

// The dialing side's pump: owns one live link on the side that dialled it, numbers and stamps every send,
// answers the peer's clock-sync requests itself and hands every other packet to its owner until the link
// fails, the peer says goodbye or the owner cancels. It has no timers: heartbeats, its own sync requests and
// silence detection belong to the owner.

#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/link/OutboundSequencer.h"
#include "VeltoCore/link/Transport.h"
#include "VeltoCore/wire/Payload.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velto {

namespace asio = boost::asio;

struct SessionEndReason {
    enum class Kind : uint8_t { linkFailed, peerSaidGoodbye, cancelled };

    Kind kind = Kind::cancelled;
    // The description of the error that ended the link; empty for the other cases.
    std::string text;

    static SessionEndReason linkFailed(std::string text) { return {Kind::linkFailed, std::move(text)}; }
    static SessionEndReason peerSaidGoodbye() { return {Kind::peerSaidGoodbye, {}}; }
    static SessionEndReason cancelled() { return {Kind::cancelled, {}}; }

    // A short text for logs.
    std::string description() const;

    bool operator==(const SessionEndReason&) const = default;
};

// A value: copies share the link, the source and the sequencer, each of which carries its own locking, so
// send() and answerTimeSync() may be called from other tasks while run() loops.
class SessionPump {
public:
    // Called on the pump's task with each packet and its arrival stamp, one at a time, in arrival order; the
    // next packet is not received until it returns. It should not throw: a cancellation ends run() with
    // `cancelled`; any other exception escapes run().
    using PacketHandler = std::function<asio::awaitable<void>(Packet, LocalTimestamp)>;

    SessionPump(std::shared_ptr<Transport> link, std::shared_ptr<const TimestampSource> timestamps,
                std::shared_ptr<OutboundSequencer> sequencer);

    const std::shared_ptr<Transport>& link() const { return link_; }
    const std::shared_ptr<const TimestampSource>& timestamps() const { return timestamps_; }
    const std::shared_ptr<OutboundSequencer>& sequencer() const { return sequencer_; }

    LocalTimestamp now() const { return timestamps_->now(); }

    // Stamps, numbers and sends one packet; the link's failure reaches the caller.
    asio::awaitable<void> send(Payload payload) const;
    // Replies with the request's originate time and two fresh readings of the clock (receive, then
    // transmit); the packet is stamped with the receive reading. Never fails: a failed send is ignored.
    asio::awaitable<void> answerTimeSync(TimeSyncRequest request) const;
    // Receives until the link fails, a goodbye has been handed over, or the running task is cancelled. Never
    // closes or aborts the link: that is left to the owner.
    asio::awaitable<SessionEndReason> run(PacketHandler onPacket) const;

private:
    std::shared_ptr<Transport> link_;
    std::shared_ptr<const TimestampSource> timestamps_;
    std::shared_ptr<OutboundSequencer> sequencer_;
};

} // namespace velto
