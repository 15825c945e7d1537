// The hub's admission of incoming links, the live session's start and end, its status loop, the sends on
// the live link and the key a Bluetooth LE link is sealed with.

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/link/NegotiatedTransport.h"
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

bool isUnsupportedVersion(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProtocolError& e) {
        return e.kind() == ProtocolError::Kind::unsupportedVersion;
    } catch (...) {
    }
    return false;
}

// Waits on the main executor for one hub operation; a hub that has gone does nothing.
asio::awaitable<bool> logOnMain(std::weak_ptr<VeltoServer> weak, std::string text) {
    if (auto self = weak.lock()) self->log(text);
    co_return true;
}

asio::awaitable<bool> pathReportOnMain(std::weak_ptr<VeltoServer> weak, PathReportMessage report,
                                       int64_t generation) {
    if (auto self = weak.lock()) self->notePathReport(report, generation);
    co_return true;
}

} // namespace

// ---- Admission

struct VeltoServer::Admission {
    std::shared_ptr<Transport> incoming;
    // The incoming link, then its version-limited wrapper.
    std::shared_ptr<Transport> current;
    ListenerState stateAtArrival = ListenerState::stopped;
    bool ended = false;

    bool servingAtArrival() const { return stateAtArrival == ListenerState::serving; }
};

bool VeltoServer::keyStillPairs(const std::shared_ptr<Transport>& link) {
    const auto socket = underlyingSocket(link);
    const auto identity = socket ? socket->control()->pskIdentity() : std::nullopt;
    if (!identity) return true; // a link without a pre-shared key of its own (Bluetooth is sealed per phone)
    const auto& pending = pairing_->pendingSecret();
    if (pending &&
        *identity == PairingKeys::linkKey(PairingKeys::derivePSK(*pending, deviceID_, IdempotencyKey::zero()))
                         .control.identity)
        return true;
    const auto peers = store_->allPeers();
    return std::any_of(peers.begin(), peers.end(), [&](const PairedPeer& peer) {
        return peer.hasUsableKey() && *identity == PairingKeys::linkKey(peer.key()).control.identity;
    });
}

asio::awaitable<void> VeltoServer::admit(std::shared_ptr<Transport> link) {
    auto self = shared_from_this();
    Admission admission{link, link, lifecycle_.state};

    // The listener keeps a forgotten phone's key until its next restart: such a link neither reconnects nor
    // spends an attempt of an open pairing window.
    if (!keyStillPairs(link)) {
        log("refused a link under the key of a phone that is no longer paired");
        co_await link->abort();
        co_return;
    }
    if (!send(ListenerEvent::peerConnected, "a peer connected")) {
        log("refused another link: one peer is already proving itself");
        co_await link->abort();
        co_return;
    }
    pairing_->enrolment().resetPendingChallenge();
    admittingLink_ = link;

    if (auto path = reportedPath(link)) {
        if (!admission.servingAtArrival()) storeLinkPath(*path);
        log(fmt::format("link: this Mac is on {}", path->summary()));
    }

    for (;;) {
        std::optional<Packet> packet;
        std::exception_ptr error;
        auto receive = [current = admission.current] { return current->receivePacket(); };
        try {
            packet = co_await withDeadline(*ports_.sleepClock, handshakePacketLimit, receive);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            log(fmt::format("handshake ended: {}", describeError(error)));
            if (isUnsupportedVersion(error) && !admission.servingAtArrival())
                assign(failure_, std::optional<Failure>(Failure::of(Failure::Doing::admittingAPeer, error)),
                       Property::failure);
            endAdmission(admission, "the link died before it proved anything");
            co_return;
        }

        const MessageType type = packet->type();
        log(fmt::format("handshake: received {}", name(type)));

        if (admission.current == admission.incoming) {
            const auto* hello = std::get_if<Hello>(&packet->payload);
            if (!hello) {
                log("handshake ended: the first packet was not hello");
                co_await admission.current->abort();
                endAdmission(admission, "the peer spoke before hello");
                co_return;
            }
            if (hello->protocolVersion < oldestWireVersion) {
                auto tooOld =
                    std::make_exception_ptr(ProtocolError::unsupportedVersion(hello->protocolVersion));
                log(fmt::format("handshake ended: {}", describeError(tooOld)));
                if (!admission.servingAtArrival())
                    assign(failure_,
                           std::optional<Failure>(Failure::of(Failure::Doing::admittingAPeer, tooOld)),
                           Property::failure);
                co_await admission.current->abort();
                endAdmission(admission, "the peer's wire version is unsupported");
                co_return;
            }
            const uint8_t negotiated = std::min(hello->protocolVersion, newestWireVersion);
            auto reporter = [weak = weak_from_this(), main = ports_.mainExecutor,
                             negotiated](MessageType withheld) {
                asio::post(main, [weak, negotiated, withheld] {
                    if (auto hub = weak.lock())
                        hub->log(
                            fmt::format("wire: suppressed {} for version {}", name(withheld), negotiated));
                });
            };
            auto wrapper = std::make_shared<NegotiatedTransport>(admission.current, negotiated, reporter);
            // A hub that dropped this link meanwhile holds another admission's link, or none: leave it be.
            if (admittingLink_ == admission.current) {
                admittingLink_ = wrapper;
            }
            admission.current = wrapper;
            log(fmt::format("wire: negotiated version {}", negotiated));
        }

        auto steps = pairing_->enrolment().handle(packet->payload, timestamps_->nanoseconds(),
                                                  [] { return PairingKeys::generateNonce(32); });

        for (auto& step : steps) {
            if (auto* reply = std::get_if<EnrolmentServer::Step::Reply>(&step.value)) {
                log(fmt::format("handshake: replying {}", name(payloadType(reply->payload))));
                auto outgoing = outbound_->packet(std::move(reply->payload), timestamps_->now());
                try {
                    co_await admission.current->sendPacket(std::move(outgoing));
                } catch (...) {
                    // The admission goes on; the phone will time out or try again.
                }
                continue;
            }
            if (auto* refuse = std::get_if<EnrolmentServer::Step::Refuse>(&step.value)) {
                const auto text = fmt::format("refused: {}", toString(refuse->refusal));
                log(text);
                co_await admission.current->close();
                endAdmission(admission, text);
                co_return;
            }
            if (auto* remember = std::get_if<EnrolmentServer::Step::Remember>(&step.value)) {
                std::exception_ptr saveError;
                try {
                    store_->remember(remember->peer);
                } catch (...) {
                    saveError = std::current_exception();
                }
                if (saveError) {
                    log(fmt::format("PAIRING NOT SAVED: {}", describeError(saveError)));
                    assign(failure_,
                           std::optional<Failure>(Failure::of(Failure::Doing::savingAPairing, saveError)),
                           Property::failure);
                    co_await admission.current->close();
                    endAdmission(admission, "the pairing could not be saved");
                    co_return;
                }
                assign(pairedDevices_, store_->allPeers(), Property::pairedDevices);
                pairing_->markKeysStale();
                healthLines();
                log(fmt::format("paired with {}", remember->peer.displayName));
                continue;
            }
            const auto& admitted = std::get<EnrolmentServer::Step::Admit>(step.value);
            // The hub may have dropped this link while the last reply was going out (a stop, a listener
            // failure, a pairing window): then nothing here is its to change, and no session may start on a
            // link that is already gone.
            if (admittingLink_ != admission.current) {
                endAdmission(admission, "the link was dropped before it was admitted");
                co_return;
            }
            // The store again: the phone may have been forgotten while its acceptance went out.
            const auto known = store_->peer(admitted.deviceID);
            if (!known || known->keyBytes != admitted.psk) {
                const std::string text = "refused: the phone is no longer paired";
                log(text);
                co_await admission.current->close();
                endAdmission(admission, text);
                co_return;
            }
            assign(failure_, std::optional<Failure>(), Property::failure);
            log(fmt::format("admitted {}", DeviceIDText::encode(admitted.deviceID).substr(0, 8)));
            admittingLink_.reset();
            pairing_->takeCodeOff();
            assign(connectedPeerName_, std::optional<std::string>(known->displayName),
                   Property::connectedPeerName);
            if (!send(ListenerEvent::peerAdmitted, "a second link was admitted")) {
                co_await admission.current->abort();
                endAdmission(admission, "the link was dropped before it was admitted");
                co_return;
            }
            const int64_t generation = co_await startSession(admission.current, admitted.deviceID);
            finishSession(generation);
            co_return;
        }
    }
}

void VeltoServer::endAdmission(Admission& admission, std::string_view reason) {
    if (admission.ended) return;
    admission.ended = true;
    log(fmt::format("admission ended: {}", reason));

    // Only the admission whose link the hub holds may end the hub's admitting state; a stale one (its link
    // dropped by the hub meanwhile) ends only itself, or it would take a newer admission's link down.
    const bool holdsItsLink = admittingLink_ && admittingLink_ == admission.current;
    if (!holdsItsLink) {
        abortLater(admission.current);
        return;
    }
    if (send(ListenerEvent::admissionEnded, reason)) return;
    auto taken = std::move(admittingLink_);
    admittingLink_.reset();
    abortLater(std::move(taken));
}

void VeltoServer::storeLinkPath(const LinkPath& path) {
    assign(linkPath_, std::optional<LinkPath>(path), Property::linkPath);
    // Direct only over one of the cable-side interfaces; a path without an interface (Bluetooth) never is.
    const bool direct = path.interfaceName && probeCableSide().interfaceNames.contains(*path.interfaceName);
    assign(macSawDirectLink_, direct, Property::macSawDirectLink);
}

void VeltoServer::finishSession(int64_t generation) {
    if (generation != sessionGeneration_) return;
    assign(linkPath_, std::optional<LinkPath>(), Property::linkPath);
    assign(peerPathReport_, std::optional<PathReportMessage>(), Property::peerPathReport);
    assign(negotiatedWireVersion_, std::optional<uint8_t>(), Property::negotiatedWireVersion);
    assign(unavailableMessageTypes_, std::unordered_set<MessageType>(), Property::unavailableMessageTypes);
    assign(macSawDirectLink_, false, Property::macSawDirectLink);
    send(ListenerEvent::sessionEnded, "the session's pump finished");
    if (pairing_->takeStaleKeys()) {
        log("reloading keys so the new device can reconnect");
        restart();
    }
}

// ---- Session start

VeltoServer::PumpLog VeltoServer::pumpLogCallback() {
    return [weak = weak_from_this(), main = ports_.mainExecutor](std::string text) -> asio::awaitable<void> {
        auto work = logOnMain(weak, std::move(text));
        co_await awaitOnStrand(main, std::move(work), nullptr);
    };
}

asio::awaitable<int64_t> VeltoServer::startSession(std::shared_ptr<Transport> link, IdempotencyKey peer) {
    // The session's trace lines go to the unified log only, never to the hub log.
    auto trace = [sink = ports_.logSink, logger = oslog_](const std::string& line) {
        if (sink)
            sink->write(logger.subsystem(), logger.category(), line);
        else
            logger(line);
    };
    const asio::any_io_executor network =
        ports_.networkExecutor ? ports_.networkExecutor : ports_.mainExecutor;
    LinkSession::Desktop desktop;
    desktop.shortcuts = SystemShortcut(ports_.hotKeys);
    desktop.overlay = ports_.overlay;
    desktop.walks = {makeNetworkStrand(network), ports_.sleepClock};
    auto session = std::make_shared<LinkSession>(poster_, timestamps_, trace, std::move(desktop));
    SessionAuthorization authorization(store_, peer);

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
        assign(negotiatedWireVersion_, std::optional<uint8_t>(), Property::negotiatedWireVersion);
        assign(unavailableMessageTypes_, std::unordered_set<MessageType>(),
               Property::unavailableMessageTypes);
    }
    if (auto socket = underlyingSocket(link)) {
        session->setDropoutPrediction(settings_->values().dropoutCoverEnabled && linkRoute().isWireless(),
                                      settings_->values().dropoutCoverHorizonSeconds);
        updateAdvertising(socket->path());
    }

    settings_->pushAll();
    session->setExpectedCadence(settings_->values().displayPaceHalved);

    surfaces_->sessionStarted();

    // The requests arrive on the pump's thread; each only starts a task and returns.
    auto weak = weak_from_this();
    session->setDeckRequestAction([weak, generation](const DeckRequestMessage& request) {
        if (auto hub = weak.lock()) hub->handleDeckRequest(request.page, generation);
    });
    session->setDockAction([weak, generation](const DockPressMessage& press) {
        if (auto hub = weak.lock())
            hub->handleDockPress(press.slot, press.generation, press.kind, generation);
    });
    session->setRailAction([weak, generation](const RailPressMessage& press) {
        if (auto hub = weak.lock()) hub->handleRailPress(press, generation);
    });
    session->setSliderAction([weak, generation](const SliderSetMessage& move) {
        if (auto hub = weak.lock()) hub->handleSliderSet(move, generation);
    });
    session->setStripAction([weak, generation](uint16_t control) {
        auto hub = weak.lock();
        return hub ? hub->handleStripPress(control, generation) : true;
    });

    ServerPump::PumpInputs inputs;
    inputs.link = link;
    inputs.session = session;
    inputs.outbound = outbound_;
    inputs.trustCheck = [authorization] { return authorization.isStillAuthorized(); };
    inputs.log = pumpLogCallback();
    inputs.pathReport = [weak, main = ports_.mainExecutor,
                         generation](PathReportMessage report) -> asio::awaitable<void> {
        auto work = pathReportOnMain(weak, std::move(report), generation);
        co_await awaitOnStrand(main, std::move(work), nullptr);
    };
    inputs.executor = network;
    inputs.sleepClock = ports_.sleepClock;
    inputs.uptime = timestamps_;
    if (ports_.experiment && ports_.experiment->isActive()) inputs.experiment = ports_.experiment;
    auto pump = TaskHandle::spawn(
        makeNetworkStrand(network), "session pump",
        [inputs = std::move(inputs)]() -> asio::awaitable<void> {
            co_await ServerPump::runSessionPump(inputs);
        },
        oslog_);
    activePump_ = pump;

    auto status =
        spawn("status loop",
              [weak, generation, session, link, clock = ports_.sleepClock]() -> asio::awaitable<void> {
                  co_await statusLoop(weak, generation, session, link, clock);
              });

    try {
        co_await pump.join();
    } catch (...) {
        // Only a cancelled admission gets here; the pump ends with its link.
    }
    status.cancel();
    if (sessionGeneration_ != generation) log("a superseded session finished unwinding");
    co_return generation;
}

void VeltoServer::updateAdvertising(const LinkPath& path) {
    if (!listener_) return;
    const bool pause = path.medium == LinkMedium::wifi || path.medium == LinkMedium::wiredEthernet ||
                       path.medium == LinkMedium::cellular;
    if (pause == advertisingPaused_) return;
    advertisingPaused_ = pause;
    if (pause) {
        stopWatchingAdvertisement();
        listener_->stopAdvertising();
        log(fmt::format(
            "advertising paused - this Mac is serving over {}; the radio owes the session its quiet",
            velto::displayName(path.medium)));
    } else {
        refreshAdvertisement();
        log("advertising restored - the session is on peer-to-peer");
    }
    healthLines();
}

void VeltoServer::applyDisplayPace() {
    if (activeSession_) activeSession_->setExpectedCadence(settings_->values().displayPaceHalved);
}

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
    int64_t tick = 0;
    std::optional<std::string> lastRoute;
    for (;;) {
        // An interrupted sleep still runs its turn; the loop ends at the check after it.
        co_await sleepQuietly(*clock, clock->now().advanced(statusLoopInterval));
        {
            auto self = weak.lock();
            if (!self) co_return;
            ++tick;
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
    const auto presented = verdictHold_.present(stats.verdict, double(timestamps_->nanoseconds()) / 1e9);
    notify(Property::verdictHold);
    assign(linkVerdict_,
           LinkDoctor::isDegraded(presented) ? std::optional<LinkDoctor::Verdict>(presented) : std::nullopt,
           Property::linkVerdict);
    assign(latencyUncertaintyNanoseconds_, stats.clockUncertaintyNanoseconds,
           Property::latencyUncertaintyNanoseconds);
    assign(isHoldingInput_, stats.isHoldingInput, Property::isHoldingInput);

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

    if (auto path = reportedPath(link); path && (!linkPath_ || *linkPath_ != *path)) {
        storeLinkPath(*path);
        log(fmt::format("link now: this Mac is on {}", path->summary()));
        applyDropoutCover();
        updateAdvertising(*path);
    }

    auto route = linkRoute().headline();
    if (route != lastRoute) log(fmt::format("route: {}", route));
    lastRoute = std::move(route);
}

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
    auto link = activeLink_;
    if (!link) co_return;
    auto packet = outbound_->packet(std::move(payload), timestamps_->now());
    std::exception_ptr error;
    try {
        co_await link->sendPacket(std::move(packet));
    } catch (...) {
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
    if (auto peer = store_->peer(phone)) {
        if (peer->hasUsableKey()) co_return peer->key();
        log(peer->unusableKeyLine());
    }
    if (const auto& pending = pairing_->pendingSecret())
        co_return PairingKeys::derivePSK(*pending, deviceID_, IdempotencyKey::zero());
    co_return std::nullopt;
}

} // namespace velto
