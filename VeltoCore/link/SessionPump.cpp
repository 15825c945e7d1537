#include "VeltoCore/link/SessionPump.h"

#include "VeltoCore/base/Precondition.h"
#include "VeltoCore/runtime/CompletionOnce.h"
#include "VeltoCore/runtime/Quietly.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/TaskHandle.h"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>

namespace velto {

std::string SessionEndReason::description() const {
    switch (kind) {
    case Kind::linkFailed:
        return "link failed: " + text;
    case Kind::peerSaidGoodbye:
        return "peer said goodbye";
    case Kind::cancelled:
        return "cancelled";
    }
    return "cancelled";
}

namespace {

// The coroutines take the pump by value: a pump is a value, and a caller may well start one on a temporary.

asio::awaitable<void> sendOne(SessionPump pump, Payload payload) {
    const LocalTimestamp at = pump.now();
    Packet packet = pump.sequencer()->packet(std::move(payload), at);
    co_await pump.link()->sendPacket(std::move(packet));
}

asio::awaitable<void> answer(SessionPump pump, TimeSyncRequest request) {
    // Two readings: the requester takes the time between them out of the round trip.
    const LocalTimestamp received = pump.now();
    const LocalTimestamp transmitted = pump.now();
    const uint32_t sequence = pump.sequencer()->next(MessageType::timeSyncReply);
    TimeSyncReply reply{request.originateTime, received.nanoseconds, transmitted.nanoseconds};
    Packet packet{sequence, received.wireValue(), reply};
    // A lost reply costs one sample; the requester asks again. A cancellation stays visible to the caller's
    // next check.
    co_await quietly(pump.link()->sendPacket(std::move(packet)));
}

asio::awaitable<SessionEndReason> runLoop(SessionPump pump, SessionPump::PacketHandler onPacket) {
    for (;;) {
        const asio::cancellation_state before = co_await asio::this_coro::cancellation_state;
        if (isCancelled(before)) co_return SessionEndReason::cancelled();

        std::optional<Packet> received;
        std::exception_ptr failure;
        try {
            received = co_await pump.link()->receivePacket();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const asio::cancellation_state after = co_await asio::this_coro::cancellation_state;
            if (isCancelled(after)) co_return SessionEndReason::cancelled();
            co_return SessionEndReason::linkFailed(describeError(failure));
        }

        const LocalTimestamp arrival = pump.now();
        Packet packet = std::move(*received);
        std::optional<TimeSyncRequest> syncRequest;
        if (const auto* request = std::get_if<TimeSyncRequest>(&packet.payload)) syncRequest = *request;
        const bool isGoodbye = std::holds_alternative<Goodbye>(packet.payload);

        // A cancellation that lands while a packet is being delivered makes this step's await throw.
        std::exception_ptr stepFailure;
        try {
            if (syncRequest)
                co_await answer(pump, *syncRequest);
            else
                co_await onPacket(std::move(packet), arrival);
        } catch (...) {
            stepFailure = std::current_exception();
        }
        if (stepFailure) {
            if (isCancellation(stepFailure)) co_return SessionEndReason::cancelled();
            std::rethrow_exception(stepFailure);
        }
        if (syncRequest) continue;
        if (isGoodbye) co_return SessionEndReason::peerSaidGoodbye();
    }
}

} // namespace

SessionPump::SessionPump(std::shared_ptr<Transport> link, std::shared_ptr<const TimestampSource> timestamps,
                         std::shared_ptr<OutboundSequencer> sequencer)
    : link_(std::move(link))
    , timestamps_(std::move(timestamps))
    , sequencer_(std::move(sequencer)) {
    precondition(link_ && timestamps_ && sequencer_, "a session pump needs a link, a clock and a sequencer");
}

asio::awaitable<void> SessionPump::send(Payload payload) const {
    return sendOne(*this, std::move(payload));
}

asio::awaitable<void> SessionPump::answerTimeSync(TimeSyncRequest request) const {
    return answer(*this, request);
}

asio::awaitable<SessionEndReason> SessionPump::run(PacketHandler onPacket) const {
    precondition(bool(onPacket), "a session pump needs a packet handler");
    return runLoop(*this, std::move(onPacket));
}

} // namespace velto
