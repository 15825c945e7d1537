#include "VeltoMacKit/hub/ServerPump.h"

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/runtime/CompletionOnce.h"
#include "VeltoCore/runtime/PeriodicSleep.h"
#include "VeltoCore/runtime/Quietly.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoCore/wire/LinkAttempt.h"
#include "VeltoCore/wire/LinkMedium.h"
#include "VeltoMacKit/HubSeams.h"
#include "VeltoMacKit/MacRadio.h"
#include "input/LinkSession.h"
#include "net/NetworkStrand.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <fmt/format.h>
#include <fmt/printf.h>

namespace velto {

namespace {

constexpr uint64_t kNanosecondsPerMillisecond = 1'000'000;
constexpr std::chrono::seconds kWifiChannelMaximumAge{5};

// Acknowledgements and sync requests are best effort: the phone repeats what it still needs.
asio::awaitable<void> sendQuietly(Transport& link, Packet packet) {
    co_await quietly(link.sendPacket(std::move(packet)));
}

// The receive loop and its statistics; lives in the pump's frame.
class Pump {
public:
    explicit Pump(const ServerPump::PumpInputs& inputs)
        : in_(inputs)
        , link_(*inputs.link)
        , session_(*inputs.session) {}

    // Returns after a goodbye; throws whatever ended the receiving.
    asio::awaitable<void> run() {
        // One packet for the whole loop: decoding into it reuses a pointer frame's sample storage.
        Packet packet;
        for (;;) {
            co_await link_.receivePacket(packet);
            packetCount_ += 1;
            const MessageType type = packet.type();
            session_.noteSignal(type);
            const uint64_t arrival = uptime();
            if (in_.experiment)
                in_.experiment->recordArrival(packet.sequence, rawValue(type), packet.timestamp);
            const uint64_t candidateWorstGap =
                std::max(worstGap_, arrival > lastArrival_ ? arrival - lastArrival_ : 0);

            if (packetCount_ == 1) in_.log(fmt::format("session: first packet ({})", name(type)));

            if (!dispatchInput(packet)) {
                const bool goodbye = co_await dispatchOther(packet);
                if (goodbye) co_return;
            }

            if (session_.shouldSendTimeSync()) {
                co_await clockSync(arrival, candidateWorstGap);
            } else {
                // The gap before the first packet is no gap of the link's.
                if (lastArrival_ != 0) worstGap_ = candidateWorstGap;
                lastArrival_ = arrival;
            }
        }
    }

private:
    uint64_t uptime() const { return uint64_t(in_.uptime->nanoseconds()); }

    // The input kinds, handled without waiting; false for every other kind.
    bool dispatchInput(const Packet& packet) {
        const Payload& p = packet.payload;
        switch (packet.type()) {
        case MessageType::pointerFrame:
            pointerFrames_ += 1;
            session_.ingest(std::get<PointerFrame>(p), packet.sequence, packet.timestamp);
            return true;
        case MessageType::gestureBoundary:
            session_.ingest(std::get<GestureBoundary>(p));
            return true;
        case MessageType::scrollFrame:
            session_.ingest(std::get<ScrollFrame>(p));
            return true;
        case MessageType::swipeFrame:
            session_.ingest(std::get<SwipeFrame>(p));
            return true;
        case MessageType::pinchFrame:
            session_.ingest(std::get<PinchFrame>(p));
            return true;
        case MessageType::pointerAbsolute:
            session_.ingest(std::get<PointerAbsolute>(p));
            return true;
        case MessageType::deckRequest:
            session_.performDeckRequest(std::get<DeckRequestMessage>(p).page);
            return true;
        case MessageType::dockPress:
            session_.perform(std::get<DockPressMessage>(p));
            return true;
        case MessageType::railPress:
            session_.perform(std::get<RailPressMessage>(p));
            return true;
        case MessageType::sliderSet:
            session_.perform(std::get<SliderSetMessage>(p));
            return true;
        case MessageType::timeSyncReply:
            session_.noteInbound();
            session_.ingestTimeSync(std::get<TimeSyncReply>(p), session_.now());
            return true;
        default:
            return false;
        }
    }

    // The kinds that wait for the hub or answer the phone. True after a goodbye.
    asio::awaitable<bool> dispatchOther(const Packet& packet) {
        const Payload& p = packet.payload;
        switch (packet.type()) {
        case MessageType::releaseAll:
            in_.log("session: peer sent releaseAll");
            session_.releaseEverything();
            co_return false;
        case MessageType::goodbye:
            in_.log("session: peer sent goodbye");
            session_.releaseEverything();
            co_return true;
        case MessageType::heartbeat: {
            session_.noteInbound();
            const int64_t now = session_.now();
            Packet ack =
                in_.outbound->packet(HeartbeatAck{std::get<Heartbeat>(p).token}, LocalTimestamp{now});
            co_await sendQuietly(link_, std::move(ack));
            co_return false;
        }
        case MessageType::deckAction: {
            const DeckAction& action = std::get<DeckAction>(p);
            const bool succeeded = session_.perform(action);
            const int64_t now = session_.now();
            Packet ack = in_.outbound->packet(
                DeckActionAck{action.buttonID, succeeded, action.idempotencyKey}, LocalTimestamp{now});
            co_await sendQuietly(link_, std::move(ack));
            co_return false;
        }
        case MessageType::pathReport:
            session_.noteInbound();
            in_.pathReport(std::get<PathReportMessage>(p));
            co_return false;
        default:
            // Kinds a phone has no reason to send still show the link is alive.
            session_.noteInbound();
            co_return false;
        }
    }

    // Once a second of the session clock: a line each to the hub log and the pump's own log, a doctor
    // sample for the window that just closed, and a clock-sync request. The pump's own line is written on the
    // main executor once the hub line has been, so its hop is the trip there; the pump does not wait for it.
    asio::awaitable<void> clockSync(uint64_t arrival, uint64_t candidateWorstGap) {
        syncCount_ += 1;
        const uint64_t mark = uptime();
        in_.log(fmt::format("session: sync #{}, {} packets in", syncCount_, packetCount_));
        const uint64_t worst = lastArrival_ != 0 ? candidateWorstGap : worstGap_;
        std::string channel;
        if (const auto wifi = MacRadio::wifiChannel(kWifiChannelMaximumAge))
            channel = fmt::format(" \u00b7 wifi ch {}", *wifi);
        auto writePumpLine = [uptime = in_.uptime, mark, worst, channel = std::move(channel)] {
            const uint64_t hop = uint64_t(uptime->nanoseconds()) - mark;
            ServerPump::pumpLog()(fmt::format("pump: worst any-packet gap {}ms \u00b7 main-actor hop {}ms{}",
                                              worst / kNanosecondsPerMillisecond,
                                              hop / kNanosecondsPerMillisecond, channel));
        };
        if (in_.mainExecutor)
            asio::post(in_.mainExecutor, std::move(writePumpLine));
        else
            writePumpLine();

        const uint64_t windowEnd = uptime();
        // A window of no measurable length (a coarse or stalled uptime clock) has no rate: skip its sample
        // rather than divide by zero.
        if (lastSyncTime_ != 0 && pointerFrames_ >= 1 && windowEnd > lastSyncTime_) {
            const double seconds = double(windowEnd - lastSyncTime_) / 1e9;
            const auto framesPerSecond = int64_t(std::llround(double(pointerFrames_) / seconds));
            session_.noteLinkSample(int64_t(worst / kNanosecondsPerMillisecond), framesPerSecond);
        }

        const int64_t now = session_.now();
        Packet request = in_.outbound->packet(TimeSyncRequest{now}, LocalTimestamp{now});
        co_await sendQuietly(link_, std::move(request));

        lastArrival_ = arrival;
        worstGap_ = 0;
        lastSyncTime_ = windowEnd;
        pointerFrames_ = 0;
    }

    const ServerPump::PumpInputs& in_;
    Transport& link_;
    LinkSession& session_;

    int64_t packetCount_ = 0;
    uint64_t lastArrival_ = 0;
    uint64_t worstGap_ = 0;
    int64_t syncCount_ = 0;
    uint64_t lastSyncTime_ = 0;
    int64_t pointerFrames_ = 0;
};

} // namespace

const Logger& ServerPump::pumpLog() {
    static const Logger logger{kMacSubsystem, "pump"};
    return logger;
}

std::string ServerPump::describe(const PathReportMessage& report) {
    std::string text(velto::displayName(report.medium));
    if (!report.interfaceName.empty()) text += fmt::format(" ({})", escapedPhoneText(report.interfaceName));
    if (report.attempt) text += fmt::format(" over the {} attempt", velto::displayName(*report.attempt));
    return text;
}

asio::awaitable<void> ServerPump::runSessionPump(PumpInputs inputs) {
    const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    std::array<TaskHandle, 3> children{
        TaskHandle::spawn(
            makeNetworkStrand(inputs.executor), "session trust re-check",
            watchTrust(inputs.trustCheck, inputs.log, inputs.session, inputs.link, inputs.sleepClock)),
        TaskHandle::spawn(makeNetworkStrand(inputs.executor), "session silence watchdog",
                          watchSilence(inputs.session, inputs.log, inputs.link, inputs.sleepClock)),
        TaskHandle::spawn(makeNetworkStrand(inputs.executor), "session display tick",
                          runDisplayTick(inputs.session, inputs.sleepClock)),
    };

    std::exception_ptr failure;
    try {
        Pump pump(inputs);
        co_await pump.run();
    } catch (...) {
        failure = std::current_exception();
    }

    // A cancelled pump still reports its end and waits for its children.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failure) inputs.log("session receive ended: " + describeError(failure));
    for (const auto& child : children)
        child.cancel();
    // Once the pump has returned nothing of it touches the session any more.
    for (const auto& child : children) {
        try {
            co_await child.join();
        } catch (...) {
        }
    }
    co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
}

asio::awaitable<void> ServerPump::watchTrust(std::function<bool()> trustCheck, PumpLog log,
                                             std::shared_ptr<LinkSession> session,
                                             std::shared_ptr<Transport> link,
                                             std::shared_ptr<SleepClock> clock) {
    // An interrupted sleep finishes its turn; the loop ends at its cancellation check.
    co_await asio::this_coro::throw_if_cancelled(false);
    PeriodicSleep every(*clock, trustCheckInterval, PeriodicSleep::OnCancel::finishTurnThenLook);
    for (;;) {
        const bool turn = co_await every.next(); // a named local: see DESIGN §8 on g++ 12
        if (!turn) co_return;
        if (!trustCheck()) {
            log("peer no longer trusted - ending session");
            session->releaseEverything();
            // The pump's receive fails on the aborted link and ends the session.
            co_await link->abort();
            co_return;
        }
    }
}

asio::awaitable<void> ServerPump::watchSilence(std::shared_ptr<LinkSession> session, PumpLog log,
                                               std::shared_ptr<Transport> link,
                                               std::shared_ptr<SleepClock> clock) {
    co_await asio::this_coro::throw_if_cancelled(false);
    PeriodicSleep every(*clock, silenceCheckInterval, PeriodicSleep::OnCancel::finishTurnThenLook);
    for (;;) {
        const bool turn = co_await every.next(); // a named local: see DESIGN §8 on g++ 12
        if (!turn) co_return;
        if (const auto silenceMilliseconds = session->checkWatchdog())
            log(fmt::sprintf("silence %.0fms - released all input", *silenceMilliseconds));
        const int64_t silence = session->silenceNanoseconds();
        if (silence >= silenceLimitNanoseconds) {
            log(fmt::format("session: silent {}s - ending session", silence / 1'000'000'000));
            session->releaseEverything();
            co_await link->abort();
            co_return;
        }
    }
}

asio::awaitable<void> ServerPump::runDisplayTick(std::shared_ptr<LinkSession> session,
                                                 std::shared_ptr<SleepClock> clock) {
    co_await asio::this_coro::throw_if_cancelled(false);
    PeriodicSleep every(*clock, displayTickInterval, PeriodicSleep::OnCancel::finishTurnThenLook);
    for (;;) {
        const bool turn = co_await every.next(); // a named local: see DESIGN §8 on g++ 12
        if (!turn) co_return;
        session->smootherTick();
    }
}

} // namespace velto
