// The hub's admission of incoming links, the live session's start and end, its status loop, the sends on
// the live link and the key a Bluetooth LE link is sealed with.

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/link/NegotiatedTransport.h"
#include "VeltoCore/runtime/PeriodicSleep.h"
#include "VeltoCore/runtime/StrandWait.h"
#include "VeltoCore/wire/ProtocolError.h"
#include "VeltoMacKit/VeltoServer.h"
#include "net/NetworkStrand.h"
#include "net/SocketTransport.h"
#include "net/WithDeadline.h"
#include "security/PairingKeys.h"
#include "security/SessionAuthorization.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace velto {

namespace {

// Waits on the main executor for one hub operation; a hub that has gone does nothing.
asio::awaitable<bool> logOnMain(std::weak_ptr<VeltoServer> weak, std::string text) {
    // The lock keeps the hub alive for this one call. The true that follows is returned either
    // way, so it does not tell the waiter whether the line was logged.
    if (auto self = weak.lock()) self->log(text);
    co_return true;
}

asio::awaitable<bool> pathReportOnMain(std::weak_ptr<VeltoServer> weak, PathReportMessage report,
                                       int64_t generation) {
    if (auto self = weak.lock()) self->notePathReport(report, generation);
    co_return true;
}

} // namespace

// Called by statusTurn when the live link's path differs from the stored one; finishSession clears
// both values again.
void VeltoServer::storeLinkPath(const LinkPath& path) {
    assign(linkPath_, std::optional<LinkPath>(path), Property::linkPath);
    // Direct only over one of the cable-side interfaces; a path without an interface (Bluetooth) never is.
    const bool direct = path.interfaceName && probeCableSide().interfaceNames.contains(*path.interfaceName);
    assign(macSawDirectLink_, direct, Property::macSawDirectLink);
}

// The generation test lets a superseded session finish without touching its successor's state. If
// session 4 ends after session 5 has started, finishSession(4) returns here and the path, report
// and wire version of 5 stay.
void VeltoServer::finishSession(int64_t generation) {
    if (generation != sessionGeneration_) return;
    assign(linkPath_, std::optional<LinkPath>(), Property::linkPath);
    assign(peerPathReport_, std::optional<PathReportMessage>(), Property::peerPathReport);
    assign(negotiatedWireVersion_, std::optional<uint8_t>(), Property::negotiatedWireVersion);
    assign(unavailableMessageTypes_, std::unordered_set<MessageType>(), Property::unavailableMessageTypes);
    assign(macSawDirectLink_, false, Property::macSawDirectLink);
    send(ListenerEvent::sessionEnded, "the session's pump finished");
    // Comes last because restart follows from it: by then the ended session's state is cleared and
    // its end announced.
    if (pairing_->takeStaleKeys()) {
        log("reloading keys so the new device can reconnect");
        restart();
    }
}

// ---- Session start

VeltoServer::PumpLog VeltoServer::pumpLogCallback() {
    // Holds the hub weakly, so a running pump does not keep it alive, and carries its own copy of
    // the main executor, so the hop needs nothing from the hub.
    return [weak = weak_from_this(), main = ports_.mainExecutor](std::string text) -> asio::awaitable<void> {
        auto work = logOnMain(weak, std::move(text));
        co_await awaitOnStrand(main, std::move(work), nullptr);
    };
}

// Publishes the new session's state, wires its callbacks, spawns the pump and the status loop,
// then waits until the pump ends. The generation it returns is the number finishSession tests.
asio::awaitable<int64_t> VeltoServer::startSession(std::shared_ptr<Transport> link, IdempotencyKey peer) {
    // The session's trace lines go to the unified log only, never to the hub log.
    auto trace = [sink = ports_.logSink, logger = oslog_](const std::string& line) {
        if (sink)
            sink->write(logger.subsystem(), logger.category(), line);
        else
            logger(line);
    };
    // Without a network executor the pump and the desktop walks run on strands made from the main
    // executor.
    const asio::any_io_executor network =
        ports_.networkExecutor ? ports_.networkExecutor : ports_.mainExecutor;
    LinkSession::Desktop desktop;
    desktop.shortcuts = SystemShortcut(ports_.hotKeys);
    desktop.overlay = ports_.overlay;
    desktop.walks = {makeNetworkStrand(network), ports_.sleepClock};
    auto session = std::make_shared<LinkSession>(poster_, timestamps_, trace, std::move(desktop));
    SessionAuthorization authorization(store_, peer);

    // From here on, work that carries an older number is out of date: the old status loop stops at
    // its next check, and notePathReport and finishSession return early for it.
    const int64_t generation = ++sessionGeneration_;
    notify(Property::sessionGeneration);
    activePeerID_ = std::optional<IdempotencyKey>(peer);
    activeLink_ = link;
    if (ports_.logDrain) ports_.logDrain->setLivePhone(reportedPath(link));
    activeSession_ = session;
    if (auto negotiated = std::dynamic_pointer_cast<NegotiatedTransport>(link)) {
        assign(negotiatedWireVersion_, std::optional<uint8_t>(negotiated->wireVersion()),
               Property::negotiatedWireVersion);
        assign(unavailableMessageTypes_, negotiated->unavailableMessageTypes(),
               Property::unavailableMessageTypes);
    } else {
        // A link without negotiation must reset both values itself, since a superseded session's
        // finishSession returns before clearing them.
        assign(negotiatedWireVersion_, std::optional<uint8_t>(), Property::negotiatedWireVersion);
        assign(unavailableMessageTypes_, std::unordered_set<MessageType>(),
               Property::unavailableMessageTypes);
    }
    if (auto socket = underlyingSocket(link)) {
        // Only a first setting: applyDropoutCover repeats it when this Mac's path or the phone's
        // report changes.
        session->setDropoutPrediction(settings_->values().dropoutCoverEnabled && linkRoute().isWireless(),
                                      settings_->values().dropoutCoverHorizonSeconds);
        updateAdvertising(socket->path());
    }

    settings_->pushAll();
    session->setExpectedCadence(settings_->values().displayPaceHalved);

    surfaces_->sessionStarted();

    // The requests arrive on the pump's thread; each only starts a task and returns.
    auto weak = weak_from_this();
    // The hub owns the session through activeSession_ and the session owns these callbacks, so a
    // strong capture would make a cycle that frees neither. The captured generation marks each
    // request with the session it came from, even if it arrives late.
    session->setDeckRequestAction([weak, generation](const DeckRequestMessage& request) {
        if (auto hub = weak.lock()) hub->handleDeckRequest(request.page, generation);
    });
    session->setDockAction([weak, generation](const DockPressMessage& press) {
        // Two different generations: press.generation comes out of the phone's message, the last
        // argument is this session's own number.
        if (auto hub = weak.lock())
            hub->handleDockPress(press.slot, press.generation, press.kind, generation);
    });
    session->setRailAction([weak, generation](const RailPressMessage& press) {
        if (auto hub = weak.lock()) hub->handleRailPress(press, generation);
    });
    session->setSliderAction([weak, generation](const SliderSetMessage& move) {
        if (auto hub = weak.lock()) hub->handleSliderSet(move, generation);
    });
    // Unlike the other callbacks this one gives the session an answer, which is true when the hub
    // has gone.
    session->setStripAction([weak, generation](uint16_t control) {
        auto hub = weak.lock();
        return hub ? hub->handleStripPress(control, generation) : true;
    });

    ServerPump::PumpInputs inputs;
    inputs.link = link;
    inputs.session = session;
    inputs.outbound = outbound_;
    // Captures a copy of the authorization, so the check stays valid apart from this coroutine's
    // frame and is evaluated anew on each call.
    inputs.trustCheck = [authorization] { return authorization.isStillAuthorized(); };
    inputs.log = pumpLogCallback();
    // The report crosses to the main executor before it touches hub state, and the callback's
    // coroutine resumes only when that work is done.
    inputs.pathReport = [weak, main = ports_.mainExecutor,
                         generation](PathReportMessage report) -> asio::awaitable<void> {
        auto work = pathReportOnMain(weak, std::move(report), generation);
        co_await awaitOnStrand(main, std::move(work), nullptr);
    };
    inputs.executor = network;
    inputs.sleepClock = ports_.sleepClock;
    inputs.uptime = timestamps_;
    // Decided once, at the start: an experiment that becomes active later is not handed to this
    // pump.
    if (ports_.experiment && ports_.experiment->isActive()) inputs.experiment = ports_.experiment;
    auto pump = TaskHandle::spawn(
        makeNetworkStrand(network), "session pump",
        [inputs = std::move(inputs)]() -> asio::awaitable<void> {
            co_await ServerPump::runSessionPump(inputs);
        },
        oslog_);
    activePump_ = pump;

    // The loop holds the session and link strongly but the hub weakly, so its snapshots stay valid
    // while the hub is free to go.
    auto status =
        spawn("status loop",
              [weak, generation, session, link, clock = ports_.sleepClock]() -> asio::awaitable<void> {
                  co_await statusLoop(weak, generation, session, link, clock);
              });

    try {
        // The exception is not rethrown, so a cancelled wait still reaches the cancel below and
        // returns its generation.
        co_await pump.join();
    } catch (...) {
        // Only a cancelled admission gets here; the pump ends with its link.
    }
    status.cancel();
    if (sessionGeneration_ != generation) log("a superseded session finished unwinding");
    co_return generation;
}

// With no session there is nothing to do, as startSession reads the same setting when the next one
// begins.
void VeltoServer::applyDisplayPace() {
    if (activeSession_) activeSession_->setExpectedCadence(settings_->values().displayPaceHalved);
}

// The cover needs both the user's setting and a wireless route, so it is worked out again after
// either end's path changes.
void VeltoServer::applyDropoutCover() {
    if (!activeSession_) return;
    activeSession_->setDropoutPrediction(settings_->values().dropoutCoverEnabled && linkRoute().isWireless(),
                                         settings_->values().dropoutCoverHorizonSeconds);
}

// ---- Status loop

asio::awaitable<void> VeltoServer::statusLoop(std::weak_ptr<VeltoServer> weak, int64_t generation,
                                              std::shared_ptr<LinkSession> session,
                                              std::shared_ptr<Transport> link,
                                              std::shared_ptr<SleepClock> clock) {
    // Raised before the first turn, so turns count from 1.
    int64_t tick = 0;
    std::optional<std::string> lastRoute;
    // An interrupted sleep still runs its turn; the loop ends at the check after it.
    PeriodicSleep every(*clock, statusLoopInterval, PeriodicSleep::OnCancel::finishTurn);
    for (;;) {
        co_await every.next(); // true whatever became of the sleep
        {
            // The hub is locked for one turn and released at the end of this block, so the loop
            // does not keep it alive during the sleep.
            auto self = weak.lock();
            if (!self) co_return;
            ++tick;
            // Must precede the turn, or a superseded loop would write its old link's figures over
            // the new session's.
            if (self->sessionGeneration_ != generation) co_return;
            self->statusTurn(tick, lastRoute, *session, link);
        }
        if (co_await cancelledNow()) co_return;
    }
}

void VeltoServer::statusTurn(int64_t tick, std::optional<std::string>& lastRoute, LinkSession& session,
                             const std::shared_ptr<Transport>& link) {
    const auto stats = session.snapshot();
    latency_ = stats.latency;
    notify(Property::latency);
    // The hold takes seconds, so the nanosecond clock is divided: 2,500,000,000 becomes 2.5. Only
    // a degraded verdict is published below; otherwise linkVerdict_ is emptied.
    const auto presented = verdictHold_.present(stats.verdict, double(timestamps_->nanoseconds()) / 1e9);
    notify(Property::verdictHold);
    assign(linkVerdict_,
           LinkDoctor::isDegraded(presented) ? std::optional<LinkDoctor::Verdict>(presented) : std::nullopt,
           Property::linkVerdict);
    assign(latencyUncertaintyNanoseconds_, stats.clockUncertaintyNanoseconds,
           Property::latencyUncertaintyNanoseconds);
    assign(isHoldingInput_, stats.isHoldingInput, Property::isHoldingInput);

    // With a value of 5, for example, the summary would appear on turns 5, 10 and 15. The delay
    // part is left out unless both percentiles exist; 12,345,678ns prints as 12.3ms.
    if (tick % summaryEveryTicks == 0) {
        std::string delay;
        if (stats.latency) {
            auto p50 = stats.latency->percentile(0.5);
            auto p95 = stats.latency->percentile(0.95);
            if (p50 && p95)
                delay = fmt::format(", input delay p50 {:.1f}ms p95 {:.1f}ms", double(*p50) / 1e6,
                                    double(*p95) / 1e6);
        }
        log(fmt::format("session: {} frames, silence {}ms, holding={}{}", stats.framesSeen,
                        stats.silenceNanoseconds / 1'000'000, stats.isHoldingInput ? "true" : "false",
                        delay));
    }

    // A link that reports no path leaves the stored one alone. A new path is stored first, so
    // whatever reads linkPath_ afterwards sees the current value.
    if (auto path = reportedPath(link); path && (!linkPath_ || *linkPath_ != *path)) {
        storeLinkPath(*path);
        log(fmt::format("link now: this Mac is on {}", path->summary()));
        applyDropoutCover();
        updateAdvertising(*path);
    }

    auto route = linkRoute().headline();
    // lastRoute starts empty, which differs from any string, so the first turn logs the route and
    // later turns log only changes.
    if (route != lastRoute) log(fmt::format("route: {}", route));
    lastRoute = std::move(route);
}

// Drops late reports from a superseded session and repeats of the stored one, so the log line and
// the cover update happen once per change.
void VeltoServer::notePathReport(const PathReportMessage& report, int64_t generation) {
    if (generation != sessionGeneration_) return;
    if (peerPathReport_ == report) return;
    assign(peerPathReport_, std::optional<PathReportMessage>(report), Property::peerPathReport);
    log(fmt::format("link: the iPhone reports {}", ServerPump::describe(report)));
    applyDropoutCover();
}

// ---- Sends on the live link

asio::awaitable<void> VeltoServer::sendOnLiveLink(Payload payload, std::optional<std::string> success,
                                                  std::string_view failurePrefix) {
    // The local copy keeps this transport alive across the await, even if a new session replaces
    // activeLink_ meanwhile.
    auto link = activeLink_;
    if (!link) co_return;
    auto packet = outbound_->packet(std::move(payload), timestamps_->now());
    std::exception_ptr error;
    try {
        co_await link->sendPacket(std::move(packet));
    } catch (...) {
        // A failed send ends in the log and is not passed on, so the caller cannot tell it from a
        // good one. Without a success text, a good send logs nothing.
        error = std::current_exception();
    }
    if (error)
        log(fmt::format("{}{}", failurePrefix, describeError(error)));
    else if (success)
        log(*success);
}

asio::awaitable<void> VeltoServer::send(Payload surfaceMessage) {
    co_await surfaces_->send(std::move(surfaceMessage));
}

// ---- Bluetooth LE

asio::awaitable<std::optional<SymmetricKey>> VeltoServer::bluetoothKey(IdempotencyKey phone) {
    // A stored usable key wins over a pairing in progress. A stored peer whose key is unusable is
    // logged and then treated like an unknown phone.
    if (auto peer = store_->peer(phone)) {
        if (peer->hasUsableKey()) co_return peer->key();
        log(peer->unusableKeyLine());
    }
    // The phone's ID takes no part here: the key comes from the pending secret, this hub's ID and
    // the fixed zero ID. With no pending secret either, the caller gets no key.
    if (const auto& pending = pairing_->pendingSecret())
        co_return PairingKeys::derivePSK(*pending, deviceID_, IdempotencyKey::zero());
    co_return std::nullopt;
}

} // namespace velto
