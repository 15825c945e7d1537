#include "VeltoMacKit/hub/LiveSession.h"

#include "VeltoCore/link/NegotiatedTransport.h"
#include "VeltoCore/runtime/PeriodicSleep.h"
#include "VeltoMacKit/hub/ServerPump.h"
#include "input/SystemShortcut.h"
#include "net/NetworkStrand.h"
#include "net/SocketTransport.h"
#include "security/SessionAuthorization.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace velto {

LiveSession::LiveSession(Context& context, HubTasks tasks, Ports ports)
    : context_(context)
    , tasks_(std::move(tasks))
    , ports_(std::move(ports)) {}

// ---- Start, supersession and finish

asio::awaitable<void> LiveSession::run(std::shared_ptr<Transport> link, IdempotencyKey peer) {
    const int64_t generation = co_await start(std::move(link), peer);
    finish(generation);
}

int64_t LiveSession::install(IdempotencyKey peer, std::shared_ptr<Transport> link,
                             std::shared_ptr<LinkSession> session) {
    const int64_t generation = ++generation_;
    context_.notify(HubProperty::sessionGeneration);
    peer_ = peer;
    link_ = link;
    if (ports_.logDrain) ports_.logDrain->setLivePhone(reportedPath(link));
    session_ = std::move(session);
    if (auto negotiated = std::dynamic_pointer_cast<NegotiatedTransport>(link))
        noteWireVersion(negotiated->wireVersion(), negotiated->unavailableMessageTypes());
    else
        noteWireVersion(std::nullopt, {});
    return generation;
}

asio::awaitable<int64_t> LiveSession::start(std::shared_ptr<Transport> link, IdempotencyKey peer) {
    // The session's trace lines go to the unified log only, never to the hub log.
    auto trace = [sink = ports_.logSink, logger = tasks_.logger()](const std::string& line) {
        if (sink)
            sink->write(logger.subsystem(), logger.category(), line);
        else
            logger(line);
    };
    const asio::any_io_executor network =
        ports_.networkExecutor ? ports_.networkExecutor : tasks_.mainExecutor();
    LinkSession::Desktop desktop;
    desktop.shortcuts = SystemShortcut(ports_.hotKeys);
    desktop.overlay = ports_.overlay;
    desktop.walks = {makeNetworkStrand(network), ports_.sleepClock};
    auto session = std::make_shared<LinkSession>(ports_.poster, ports_.timestamps, trace, std::move(desktop));
    SessionAuthorization authorization(ports_.store, peer);

    const int64_t generation = install(peer, link, session);
    const Settings settings = context_.settings();
    // Every link, a Bluetooth one too, starts with the cover its route calls for.
    session->setDropoutPrediction(settings.dropoutCoverEnabled && linkRoute().isWireless(),
                                  settings.dropoutCoverHorizonSeconds);
    if (auto socket = underlyingSocket(link)) context_.updateAdvertising(socket->path());
    session->setExpectedCadence(settings.displayPaceHalved);
    context_.sessionStarted();
    context_.routeRequests(*session, generation);

    const auto weak = weakPart(context_.owner(), this);
    const auto main = tasks_.mainExecutor();
    ServerPump::PumpInputs inputs;
    inputs.link = link;
    inputs.session = session;
    inputs.outbound = ports_.outbound;
    inputs.trustCheck = [authorization] { return authorization.isStillAuthorized(); };
    // Handed over in order and never waited for: the pump keeps receiving however busy the main executor is.
    inputs.log = [weak, main](std::string text) {
        asio::post(main, [weak, text = std::move(text)] {
            if (auto self = weak.lock()) self->context_.log(text);
        });
    };
    inputs.pathReport = [weak, main, generation](PathReportMessage report) {
        asio::post(main, [weak, report = std::move(report), generation] {
            if (auto self = weak.lock()) self->notePathReport(report, generation);
        });
    };
    inputs.executor = network;
    inputs.mainExecutor = main;
    inputs.sleepClock = ports_.sleepClock;
    inputs.uptime = ports_.timestamps;
    if (ports_.experiment && ports_.experiment->isActive()) inputs.experiment = ports_.experiment;
    auto pump = TaskHandle::spawn(
        makeNetworkStrand(network), "session pump",
        [inputs = std::move(inputs)]() -> asio::awaitable<void> {
            co_await ServerPump::runSessionPump(inputs);
        },
        tasks_.logger());
    pump_ = pump;

    auto status =
        tasks_.spawn("status loop",
                     [weak, generation, session, link, clock = ports_.sleepClock]() -> asio::awaitable<void> {
                         co_await statusLoop(weak, generation, session, link, clock);
                     });

    try {
        co_await pump.join();
    } catch (...) {
        // Only a cancelled admission gets here; the pump ends with its link.
    }
    status.cancel();
    if (generation_ != generation) context_.log("a superseded session finished unwinding");
    co_return generation;
}

void LiveSession::finish(int64_t generation) {
    if (generation != generation_) return;
    clearLinkView();
    context_.send(ListenerEvent::sessionEnded, "the session's pump finished");
    if (context_.takeStaleKeys()) {
        context_.log("the session has ended - reloading the paired phones' keys, which changed meanwhile");
        context_.restart();
    }
}

void LiveSession::end() {
    // First, so that every task of the ending session sees it.
    ++generation_;
    context_.notify(HubProperty::sessionGeneration);
    cancelTask(pump_);
    auto link = std::move(link_);
    link_.reset();
    if (ports_.logDrain) ports_.logDrain->setLivePhone(std::nullopt);
    session_.reset();
    peer_.reset();
    clearLinkView();
    assign(verdict_, std::optional<LinkDoctor::Verdict>(), HubProperty::linkVerdict);
    verdictHold_ = VerdictPresenter{};
    context_.notify(HubProperty::verdictHold);
    context_.resumeAdvertising();
    latency_.reset();
    context_.notify(HubProperty::latency);
    assign(latencyUncertaintyNanoseconds_, std::optional<int64_t>(),
           HubProperty::latencyUncertaintyNanoseconds);
    tasks_.abortLater(std::move(link));
    context_.sessionEnded();
}

void LiveSession::clearLinkView() {
    assign(linkPath_, std::optional<LinkPath>(), HubProperty::linkPath);
    assign(peerPathReport_, std::optional<PathReportMessage>(), HubProperty::peerPathReport);
    noteWireVersion(std::nullopt, {});
    assign(macSawDirectLink_, false, HubProperty::macSawDirectLink);
}

void LiveSession::releaseInput(bool ending) {
    if (session_ && ending)
        session_->end();
    else if (session_)
        session_->releaseEverything();
    if (ports_.poster) ports_.poster->releaseAll();
    assign(isHoldingInput_, false, HubProperty::isHoldingInput);
}

void LiveSession::setPeerName(std::optional<std::string> name) {
    assign(peerName_, std::move(name), HubProperty::connectedPeerName);
}

// ---- What the hub shows of the link

void LiveSession::storeLinkPath(const LinkPath& path) {
    // Direct only over one of the cable-side interfaces; a path without an interface (Bluetooth) never is.
    storeLinkPath(path, path.interfaceName && context_.isCableSide(*path.interfaceName));
}

void LiveSession::storeLinkPath(const LinkPath& path, bool overCableSide) {
    assign(linkPath_, std::optional<LinkPath>(path), HubProperty::linkPath);
    assign(macSawDirectLink_, overCableSide, HubProperty::macSawDirectLink);
}

void LiveSession::notePathReport(const PathReportMessage& report, int64_t generation) {
    if (generation != generation_) return;
    if (peerPathReport_ == report) return;
    assign(peerPathReport_, std::optional<PathReportMessage>(report), HubProperty::peerPathReport);
    context_.log(fmt::format("link: the iPhone reports {}", ServerPump::describe(report)));
    applyDropoutCover();
}

void LiveSession::noteWireVersion(std::optional<uint8_t> version,
                                  std::unordered_set<MessageType> unavailable) {
    assign(wireVersion_, version, HubProperty::negotiatedWireVersion);
    assign(unavailableMessageTypes_, std::move(unavailable), HubProperty::unavailableMessageTypes);
}

void LiveSession::noteStats(const SessionStats& stats) {
    latency_ = stats.latency;
    context_.notify(HubProperty::latency);
    const auto presented =
        verdictHold_.present(stats.verdict, double(ports_.timestamps->nanoseconds()) / 1e9);
    context_.notify(HubProperty::verdictHold);
    assign(verdict_,
           LinkDoctor::isDegraded(presented) ? std::optional<LinkDoctor::Verdict>(presented) : std::nullopt,
           HubProperty::linkVerdict);
    assign(latencyUncertaintyNanoseconds_, stats.clockUncertaintyNanoseconds,
           HubProperty::latencyUncertaintyNanoseconds);
    assign(isHoldingInput_, stats.isHoldingInput, HubProperty::isHoldingInput);
}

// ---- Settings the session follows

void LiveSession::applyDisplayPace() {
    if (session_) session_->setExpectedCadence(context_.settings().displayPaceHalved);
}

void LiveSession::applyDropoutCover() {
    if (!session_) return;
    const Settings settings = context_.settings();
    session_->setDropoutPrediction(settings.dropoutCoverEnabled && linkRoute().isWireless(),
                                   settings.dropoutCoverHorizonSeconds);
}

// ---- Status loop

asio::awaitable<void> LiveSession::statusLoop(std::weak_ptr<LiveSession> weak, int64_t generation,
                                              std::shared_ptr<LinkSession> session,
                                              std::shared_ptr<Transport> link,
                                              std::shared_ptr<SleepClock> clock) {
    int64_t tick = 0;
    std::optional<std::string> lastRoute;
    // An interrupted sleep still runs its turn; the loop ends at the check after it.
    PeriodicSleep every(*clock, statusLoopInterval, PeriodicSleep::OnCancel::finishTurn);
    for (;;) {
        co_await every.next(); // true whatever became of the sleep
        {
            auto self = weak.lock();
            if (!self) co_return;
            ++tick;
            if (self->generation_ != generation) co_return;
            self->statusTurn(tick, lastRoute, *session, link);
        }
        if (co_await cancelledNow()) co_return;
    }
}

void LiveSession::statusTurn(int64_t tick, std::optional<std::string>& lastRoute, LinkSession& session,
                             const std::shared_ptr<Transport>& link) {
    const auto stats = session.snapshot();
    noteStats(stats);

    if (tick % summaryEveryTicks == 0) {
        std::string delay;
        if (stats.latency) {
            auto p50 = stats.latency->percentile(0.5);
            auto p95 = stats.latency->percentile(0.95);
            if (p50 && p95)
                delay = fmt::format(", input delay p50 {:.1f}ms p95 {:.1f}ms", double(*p50) / 1e6,
                                    double(*p95) / 1e6);
        }
        context_.log(fmt::format("session: {} frames, silence {}ms, holding={}{}", stats.framesSeen,
                                 stats.silenceNanoseconds / 1'000'000,
                                 stats.isHoldingInput ? "true" : "false", delay));
    }

    if (auto path = reportedPath(link); path && (!linkPath_ || *linkPath_ != *path)) {
        storeLinkPath(*path);
        context_.log(fmt::format("link now: this computer is on {}", path->summary()));
        applyDropoutCover();
        context_.updateAdvertising(*path);
    }

    auto route = linkRoute().headline();
    if (route != lastRoute) context_.log(fmt::format("route: {}", route));
    lastRoute = std::move(route);
}

// ---- Sends on the live link

asio::awaitable<void> LiveSession::sendOnLiveLink(Payload payload, std::optional<std::string> success,
                                                  std::string_view failurePrefix) {
    auto link = link_;
    if (!link) co_return;
    auto packet = ports_.outbound->packet(std::move(payload), ports_.timestamps->now());
    const auto generation = generation_;
    std::exception_ptr error;
    try {
        co_await link->sendPacket(std::move(packet));
    } catch (...) {
        error = std::current_exception();
    }
    // A send cut short because its session ended says nothing the session's end has not said. A link the
    // phone closed (as it leaves, or as a pairing's session ends) fails a send before its session learns it
    // ended: the end is given a moment to arrive.
    const auto clock = ports_.sleepClock;
    const SleepInstant settled = clock->now().advanced(kSendFailureSettle);
    while (error && generation == generation_ && link_ == link && clock->now() < settled) {
        // Awaited into a named local: g++ 12 miscompiles a co_await inside a condition.
        const bool slept = co_await sleepQuietly(*clock, clock->now().advanced(kSendFailurePoll));
        if (!slept) co_return;
    }
    if (error && generation == generation_ && link_ == link)
        context_.log(fmt::format("{}{}", failurePrefix, describeError(error)));
    else if (!error && success)
        context_.log(*success);
}

// ---- Views

LinkRoute LiveSession::linkRoute() const {
    std::optional<LinkAttempt> attempt;
    std::optional<LinkMedium> phoneMedium;
    if (peerPathReport_) {
        attempt = peerPathReport_->attempt;
        phoneMedium = peerPathReport_->medium;
    }
    return LinkRoute::derive(attempt, phoneMedium, linkPath_ ? linkPath_->medium : LinkMedium::unknown,
                             macSawDirectLink_);
}

std::optional<LinkAttempt> LiveSession::honouredAttempt() const {
    return peerPathReport_ ? peerPathReport_->attempt : std::nullopt;
}

std::vector<std::string> LiveSession::unavailableWireFeatures() const {
    return WireCompatibility::unavailableFeatureNames(unavailableMessageTypes_);
}

std::optional<PointerPosting::AimSnapshot> LiveSession::aimHalo() const {
    return session_ ? session_->aimSnapshot() : std::nullopt;
}

SignalPanelReading LiveSession::signalPanel() const {
    return session_ ? session_->signalReadings() : SignalPanelReading{};
}

} // namespace velto
