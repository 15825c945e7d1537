#include "tools/PhoneSimulator.h"

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/pointer/GestureFrameBuilder.h"
#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoCore/runtime/Quietly.h"
#include "net/NetError.h"
#include "net/SecureLinkError.h"
#include "net/ServiceBrowser.h"
#include "net/SocketDialer.h"
#include "net/WithDeadline.h"
#include "security/PairingKeys.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <fmt/format.h>
#include <mutex>
#include <random>

namespace velto {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr Logger kPhoneLog{"com.velto.phone", "phone"};
// Packets a handshake may take before the verdict; the desktop needs two.
constexpr int kMaximumHandshakePackets = 16;

IdempotencyKey randomIdentifier() {
    return PairingKeys::decode(PairingKeys::generateNonce(16));
}

double secondsOf(LocalTimestamp t) {
    return double(t.nanoseconds) / 1e9;
}

// A failed dial, in the phone's own terms: the listener not knowing our key is its refusal.
PhoneError dialFailure(const std::exception& error) {
    if (const auto* secure = dynamic_cast<const SecureLinkError*>(&error);
        secure && secure->kind() == SecureLinkError::Case::unknownPeer)
        return PhoneError(PhoneError::Kind::refused, "unknownPeer");
    if (const auto* velto = dynamic_cast<const VeltoError*>(&error))
        return PhoneError(PhoneError::Kind::unreachable, velto->description());
    return PhoneError(PhoneError::Kind::unreachable, error.what());
}

} // namespace

std::optional<DesktopAddress> DesktopAddress::from(const DiscoveredMac& desktop) {
    if (const auto* hostPort = std::get_if<HostPortEndpoint>(&desktop.endpoint))
        return DesktopAddress{hostPort->host.to_string(), hostPort->port};
    const auto& service = std::get<ServiceEndpoint>(desktop.endpoint);
    if (service.addresses.empty()) return std::nullopt;
    return DesktopAddress{service.addresses.front().host.to_string(), service.addresses.front().port};
}

struct PhoneSimulator::Observers {
    std::mutex mutex;
    PacketObserver packet;
    FrameObserver frame;

    // What the desktop sent of the deck and how long it was silent, for bursts of presses. Touched on the
    // simulator's executor only.
    struct DeckTally {
        std::optional<uint32_t> generation;
        // The arrival of every deck page.
        std::vector<SleepInstant> pages;
        std::size_t marks = 0;
        std::optional<SleepInstant> lastArrival;
        Duration longestSilence{};
    } deck;

    void tally(const Payload& payload, SleepInstant at) {
        if (deck.lastArrival)
            deck.longestSilence = std::max(deck.longestSilence, deck.lastArrival->durationTo(at));
        deck.lastArrival = at;
        if (const auto* page = std::get_if<DockDeckMessage>(&payload)) {
            deck.generation = page->generation;
            deck.pages.push_back(at);
        } else if (const auto* marks = std::get_if<DockRunningMessage>(&payload)) {
            deck.generation = marks->generation;
            ++deck.marks;
        }
    }

    void packetArrived(const Packet& p, LocalTimestamp at) {
        PacketObserver observer;
        {
            std::lock_guard lock(mutex);
            observer = packet;
        }
        if (observer) observer(p, at);
    }
    void frameLeaving(const Packet& p) {
        FrameObserver observer;
        {
            std::lock_guard lock(mutex);
            observer = frame;
        }
        if (observer) observer(p);
    }
};

// One live session: its pump and the two tasks beside it. Shared with those tasks, so the simulator may go
// while they unwind.
struct PhoneSimulator::Session {
    Session(SessionPump pump, std::shared_ptr<SleepClock> clock, std::shared_ptr<Observers> observers,
            Duration interval, Duration silence)
        : pump(std::move(pump))
        , clock(std::move(clock))
        , observers(std::move(observers))
        , interval(interval)
        , silence(silence)
        , lastArrival(this->clock->now()) {}

    SessionPump pump;
    std::shared_ptr<SleepClock> clock;
    std::shared_ptr<Observers> observers;
    Duration interval;
    Duration silence;
    SleepInstant lastArrival;
    uint32_t heartbeatToken = 0;
    bool silenced = false;
    std::optional<SessionEndReason> ended;
    TaskHandle receiveTask;
    TaskHandle heartbeatTask;

    static asio::awaitable<void> receive(std::shared_ptr<Session> session) {
        const std::weak_ptr<Session> weak = session;
        SessionPump::PacketHandler handler = [weak](Packet packet,
                                                    LocalTimestamp at) -> asio::awaitable<void> {
            if (auto s = weak.lock()) {
                s->lastArrival = s->clock->now();
                s->observers->tally(packet.payload, s->lastArrival);
                s->observers->packetArrived(packet, at);
            }
            co_return;
        };
        auto reason = co_await session->pump.run(std::move(handler));
        session->ended = std::move(reason);
    }

    // Heartbeats on a fixed period; a desktop silent for too long counts as gone.
    static asio::awaitable<void> heartbeat(std::shared_ptr<Session> session) {
        for (;;) {
            const auto next = session->clock->now().advanced(session->interval);
            const bool slept = co_await sleepQuietly(*session->clock, next);
            if (!slept) co_return;
            if (session->lastArrival.durationTo(session->clock->now()) > session->silence) {
                session->silenced = true;
                session->receiveTask.cancel();
                co_return;
            }
            Payload beat = Heartbeat{++session->heartbeatToken};
            try {
                co_await session->pump.send(std::move(beat));
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted) co_return;
            } catch (const std::exception&) {
                // The receive loop sees the link fail and ends the session.
            }
        }
    }
};

std::shared_ptr<PhoneSimulator> PhoneSimulator::make(asio::any_io_executor executor, PhoneOptions options,
                                                     std::shared_ptr<SleepClock> clock,
                                                     std::shared_ptr<const TimestampSource> timestamps) {
    return std::shared_ptr<PhoneSimulator>(
        new PhoneSimulator(std::move(executor), std::move(options), std::move(clock), std::move(timestamps)));
}

PhoneSimulator::PhoneSimulator(asio::any_io_executor executor, PhoneOptions options,
                               std::shared_ptr<SleepClock> clock,
                               std::shared_ptr<const TimestampSource> timestamps)
    : executor_(std::move(executor))
    , options_(std::move(options))
    , clock_(clock ? std::move(clock) : std::make_shared<MonotonicClock>())
    , timestamps_(timestamps ? std::move(timestamps) : std::make_shared<SystemTimestampSource>())
    , observers_(std::make_shared<Observers>()) {}

PhoneSimulator::~PhoneSimulator() {
    if (session_) {
        session_->heartbeatTask.cancel();
        session_->receiveTask.cancel();
    }
}

void PhoneSimulator::setPacketObserver(PacketObserver observer) {
    std::lock_guard lock(observers_->mutex);
    observers_->packet = std::move(observer);
}

void PhoneSimulator::setFrameObserver(FrameObserver observer) {
    std::lock_guard lock(observers_->mutex);
    observers_->frame = std::move(observer);
}

// ---- Discovery --------------------------------------------------------------------------------------------

asio::awaitable<std::vector<DiscoveredMac>>
PhoneSimulator::discover(SleepClock& clock, Duration browseFor,
                         std::shared_ptr<ServiceBrowserBackend> backend) {
    struct Seen {
        std::vector<DiscoveredMac> latest;
        bool blocked = false;
    };
    auto seen = std::make_shared<Seen>();
    auto executor = co_await asio::this_coro::executor;
    std::optional<ServiceBrowser> browser;
    browser.emplace(std::move(backend));
    const auto results = browser->results();
    const auto blocked = browser->blocked();
    const auto readResults = [seen, results]() -> asio::awaitable<void> {
        while (auto list = co_await results.next())
            seen->latest = std::move(*list);
    };
    const auto readBlocked = [seen, blocked]() -> asio::awaitable<void> {
        while (auto value = co_await blocked.next())
            seen->blocked = *value;
    };
    auto resultsTask = TaskHandle::spawn(executor, "discovery results", readResults, kPhoneLog);
    auto blockedTask = TaskHandle::spawn(executor, "discovery state", readBlocked, kPhoneLog);
    browser->start();
    co_await clock.sleepFor(browseFor);
    // The list as it stood when the time was up.
    auto latest = seen->latest;
    const bool refused = seen->blocked;
    browser.reset();
    co_await resultsTask.join();
    co_await blockedTask.join();
    if (refused) throw PhoneError(PhoneError::Kind::noDesktop, "browsing refused by the system");
    co_return latest;
}

// ---- Link and enrolment -----------------------------------------------------------------------------------

asio::awaitable<std::shared_ptr<Transport>> PhoneSimulator::dial(DesktopAddress address,
                                                                 const SymmetricKey& key) {
    auto security = DialSecurity::psk(PairingKeys::linkKey(key));
    std::shared_ptr<Transport> link;
    try {
        link = co_await SocketDialer::connect(executor_, *clock_, address.host, address.port,
                                              std::move(security), options_.dialTimeout,
                                              options_.allowPeerToPeer);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        throw PhoneError(PhoneError::Kind::unreachable, e.what());
    } catch (const PhoneError&) {
        throw;
    } catch (const std::exception& e) {
        throw dialFailure(e);
    }
    co_return link;
}

asio::awaitable<EnrolmentClient::Step> PhoneSimulator::enrol(std::shared_ptr<Transport> link,
                                                             std::shared_ptr<OutboundSequencer> sequencer,
                                                             EnrolmentClient client,
                                                             IdempotencyKey phoneDeviceID) {
    try {
        Payload hello = Hello{options_.wireVersion, phoneDeviceID, options_.deviceName, options_.surfaceSize,
                              randomIdentifier()};
        co_await link->sendPacket(sequencer->packet(std::move(hello), timestamps_->now()));
        for (int turn = 0; turn < kMaximumHandshakePackets; ++turn) {
            const auto receive = [link] { return link->receivePacket(); };
            Packet packet = co_await withDeadline(options_.handshakeTimeout, receive);
            observers_->packetArrived(packet, timestamps_->now());
            for (auto& step : client.handle(packet.payload)) {
                if (auto* reply = std::get_if<EnrolmentClient::Step::Reply>(&step.value)) {
                    co_await link->sendPacket(
                        sequencer->packet(std::move(reply->payload), timestamps_->now()));
                    continue;
                }
                co_return step;
            }
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        throw PhoneError(PhoneError::Kind::handshakeFailed, e.what());
    } catch (const VeltoError& e) {
        throw PhoneError(PhoneError::Kind::handshakeFailed, e.description());
    }
    throw PhoneError(PhoneError::Kind::handshakeFailed, "no verdict");
}

asio::awaitable<PhoneKey> PhoneSimulator::pair(DesktopAddress address, IdempotencyKey desktopDeviceID,
                                               std::string code,
                                               std::optional<IdempotencyKey> phoneDeviceID) {
    const auto secret = PairingSecret::parse(code);
    if (!secret) throw PhoneError(PhoneError::Kind::invalidCode);
    const IdempotencyKey phone = phoneDeviceID.value_or(randomIdentifier());

    // The listener accepts a pairing link under the key of its pending secret, made for no phone in
    // particular.
    const auto pairingKey = PairingKeys::derivePSK(*secret, desktopDeviceID, IdempotencyKey::zero());
    auto link = co_await dial(address, pairingKey);
    auto sequencer = std::make_shared<OutboundSequencer>();
    std::optional<EnrolmentClient::Step> verdict;
    std::exception_ptr failure;
    try {
        verdict = co_await enrol(link, sequencer,
                                 EnrolmentClient(desktopDeviceID, phone, secret, std::nullopt), phone);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failure) {
        co_await quietly(link->abort());
        std::rethrow_exception(failure);
    }
    const auto* paired = std::get_if<EnrolmentClient::Step::Paired>(&verdict->value);
    if (paired) {
        // The desktop has started a session for us: end it the way a phone leaves.
        Payload bye = Goodbye{0};
        co_await quietly(link->sendPacket(sequencer->packet(std::move(bye), timestamps_->now())));
        co_await quietly(link->close());
    } else {
        co_await quietly(link->abort());
    }
    if (!paired) throw PhoneError(PhoneError::Kind::refused, "notAccepted");
    kPhoneLog(fmt::format("paired with {}", desktopDeviceID.hexString()));
    co_return PhoneKey{desktopDeviceID, phone, SymmetricKey(paired->psk)};
}

asio::awaitable<PhoneKey> PhoneSimulator::pairAndSave(DesktopAddress address, IdempotencyKey desktopDeviceID,
                                                      std::string code, std::filesystem::path keyFile) {
    std::optional<IdempotencyKey> phoneDeviceID;
    std::error_code ignored;
    if (std::filesystem::exists(keyFile, ignored)) {
        try {
            if (const auto earlier = PhoneKeyFile::load(keyFile); earlier.desktopDeviceID == desktopDeviceID)
                phoneDeviceID = earlier.phoneDeviceID;
        } catch (const PhoneError&) {
            // One that cannot be read is paired over with a fresh identifier.
        }
    }
    auto key = co_await pair(std::move(address), desktopDeviceID, std::move(code), phoneDeviceID);
    PhoneKeyFile::save(keyFile, key);
    co_return key;
}

// ---- Session and reconnection
// ------------------------------------------------------------------------------

bool PhoneSimulator::isConnected() const {
    return machine_.state == ConnectionState::connected && session_ && !session_->receiveTask.isFinished();
}

asio::awaitable<void> PhoneSimulator::apply(ConnectionEvent event) {
    const auto outcome = machine_.handle(event);
    if (!outcome) co_return;
    using K = ConnectionEffect::Kind;
    for (const auto& effect : outcome->effects) {
        switch (effect.kind) {
        case K::releaseAllInput:
            if (pump_) {
                Payload release = ReleaseAll{orderlyClose_ ? ReleaseAll::Reason::userDisconnected
                                                           : ReleaseAll::Reason::sessionEnding};
                co_await quietly(pump_->send(std::move(release)));
            }
            break;
        case K::stopHeartbeat:
            if (session_) session_->heartbeatTask.cancel();
            break;
        case K::startHeartbeat:
            if (session_)
                session_->heartbeatTask =
                    TaskHandle::spawn(executor_, "phone heartbeat", Session::heartbeat(session_), kPhoneLog);
            break;
        case K::closeTransport:
            co_await endLink(orderlyClose_);
            break;
        case K::notifyConnected:
            kPhoneLog("connected");
            break;
        case K::notifyDisconnected:
            kPhoneLog("disconnected");
            break;
        case K::scheduleReconnect:
            scheduledAttempt_ = effect.attempt;
            break;
        case K::startDiscovery:
        case K::stopDiscovery:
        case K::openTransport:
        case K::beginHandshake:
            // The address is known, so discovery finds it at once; the caller dials and proves itself.
            break;
        }
    }
}

asio::awaitable<void> PhoneSimulator::endLink(bool orderly) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto link = std::move(link_);
    auto session = std::move(session_);
    pump_.reset();
    if (session) {
        session->heartbeatTask.cancel();
        co_await quietly(session->heartbeatTask.join());
    }
    if (link) {
        if (orderly) {
            Payload bye = Goodbye{0};
            auto sequencer = session ? session->pump.sequencer() : std::make_shared<OutboundSequencer>();
            co_await quietly(link->sendPacket(sequencer->packet(std::move(bye), timestamps_->now())));
            co_await quietly(link->close());
        } else {
            co_await quietly(link->abort());
        }
    }
    if (session) {
        session->receiveTask.cancel();
        co_await quietly(session->receiveTask.join());
    }
}

asio::awaitable<void> PhoneSimulator::attempt() {
    std::shared_ptr<Transport> link;
    std::exception_ptr dialFailed;
    try {
        link = co_await dial(*address_, key_->key);
    } catch (const PhoneError&) {
        dialFailed = std::current_exception();
    }
    if (dialFailed) {
        co_await apply(ConnectionEvent::transportFailed);
        std::rethrow_exception(dialFailed);
    }
    link_ = link;
    co_await apply(ConnectionEvent::transportConnected);

    auto sequencer = std::make_shared<OutboundSequencer>();
    std::optional<EnrolmentClient::Step> verdict;
    std::exception_ptr failure;
    try {
        verdict = co_await enrol(
            link, sequencer,
            EnrolmentClient(key_->desktopDeviceID, key_->phoneDeviceID, std::nullopt, key_->key),
            key_->phoneDeviceID);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failure) {
        co_await apply(ConnectionEvent::transportFailed);
        std::rethrow_exception(failure);
    }
    if (!std::holds_alternative<EnrolmentClient::Step::Resumed>(verdict->value)) {
        co_await apply(ConnectionEvent::handshakeRejected);
        throw PhoneError(PhoneError::Kind::refused, "notAccepted");
    }

    pump_.emplace(link, timestamps_, sequencer);
    session_ = std::make_shared<Session>(*pump_, clock_, observers_, options_.heartbeatInterval,
                                         options_.silenceTimeout);
    session_->receiveTask =
        TaskHandle::spawn(executor_, "phone session", Session::receive(session_), kPhoneLog);
    co_await apply(ConnectionEvent::handshakeSucceeded);
}

asio::awaitable<void> PhoneSimulator::connect(DesktopAddress address, PhoneKey key) {
    if (machine_.state != ConnectionState::disconnected) co_await disconnect();
    machine_ = ConnectionMachine();
    address_ = std::move(address);
    key_ = std::move(key);
    orderlyClose_ = false;
    co_await apply(ConnectionEvent::startRequested);
    co_await apply(ConnectionEvent::peerFound);
    try {
        co_await attempt();
    } catch (...) {
        // A first attempt is not retried: the caller asked for this desktop now.
        machine_ = ConnectionMachine();
        scheduledAttempt_.reset();
        throw;
    }
}

asio::awaitable<void> PhoneSimulator::keepAlive(Duration duration) {
    const auto deadline = clock_->now().advanced(duration);
    const auto pollPeriod = Duration(20ms);
    while (clock_->now() < deadline) {
        if (machine_.state == ConnectionState::connected) {
            if (session_ && session_->receiveTask.isFinished()) {
                const bool silenced = session_->silenced;
                const auto ended = session_->ended;
                kPhoneLog(fmt::format("link lost: {}", silenced ? std::string("silence")
                                                       : ended  ? ended->description()
                                                                : std::string("unknown")));
                const auto event = silenced ? ConnectionEvent::heartbeatTimeout
                                   : ended && ended->kind == SessionEndReason::Kind::peerSaidGoodbye
                                       ? ConnectionEvent::peerLost
                                       : ConnectionEvent::transportFailed;
                co_await apply(event);
                continue;
            }
            const auto left = clock_->now().durationTo(deadline);
            co_await clock_->sleepFor(std::min(left, pollPeriod));
            continue;
        }
        if (machine_.state == ConnectionState::reconnecting) {
            const int64_t attemptNumber = scheduledAttempt_.value_or(machine_.reconnectAttempt);
            if (attemptNumber > options_.maximumReconnects) {
                co_await apply(ConnectionEvent::stopRequested);
                throw PhoneError(PhoneError::Kind::gaveUp, fmt::format("attempts: {}", attemptNumber - 1));
            }
            static thread_local std::mt19937_64 jitterSource{std::random_device{}()};
            const double jitter = std::uniform_real_distribution<double>(0, 1)(jitterSource);
            const auto wait = options_.backoff.delay(attemptNumber, jitter);
            kPhoneLog(fmt::format("reconnecting: attempt {} in {} ms", attemptNumber,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
            co_await clock_->sleepFor(wait);
            co_await apply(ConnectionEvent::backoffElapsed);
            co_await apply(ConnectionEvent::peerFound);
            try {
                co_await attempt();
            } catch (const PhoneError& e) {
                kPhoneLog(fmt::format("reconnect failed: {}", e.description()));
                if (machine_.state == ConnectionState::failed) throw;
            }
            continue;
        }
        if (machine_.state == ConnectionState::failed)
            throw PhoneError(PhoneError::Kind::refused, "notAccepted");
        throw PhoneError(PhoneError::Kind::notConnected);
    }
}

asio::awaitable<void> PhoneSimulator::disconnect() {
    orderlyClose_ = true;
    co_await apply(ConnectionEvent::stopRequested);
    // Whatever the machine's state, nothing of the link outlives this call.
    co_await endLink(true);
    orderlyClose_ = false;
    machine_ = ConnectionMachine();
    scheduledAttempt_.reset();
}

// ---- Streaming
// ---------------------------------------------------------------------------------------------

asio::awaitable<void> PhoneSimulator::sendFrame(Payload payload, StreamReport& report) {
    if (!pump_ || !isConnected()) throw PhoneError(PhoneError::Kind::notConnected);
    const bool pointer = std::holds_alternative<PointerFrame>(payload);
    if (pointer) ++report.pointerFrames;
    if (std::holds_alternative<ScrollFrame>(payload)) ++report.scrollFrames;
    if (std::holds_alternative<GestureBoundary>(payload)) ++report.boundaries;
    // Numbered and stamped here rather than in the pump, so the observer sees the very packet that leaves.
    Packet packet = pump_->sequencer()->packet(std::move(payload), timestamps_->now());
    if (pointer) observers_->frameLeaving(packet);
    co_await pump_->link()->sendPacket(std::move(packet));
}

asio::awaitable<void> PhoneSimulator::send(Payload payload) {
    if (!pump_ || !isConnected()) throw PhoneError(PhoneError::Kind::notConnected);
    Packet packet = pump_->sequencer()->packet(std::move(payload), timestamps_->now());
    co_await pump_->link()->sendPacket(std::move(packet));
}

asio::awaitable<StreamReport> PhoneSimulator::stream(GestureScript script, double framesPerSecond) {
    if (!isConnected()) throw PhoneError(PhoneError::Kind::notConnected);
    if (!(framesPerSecond > 0) || !std::isfinite(framesPerSecond)) framesPerSecond = 120;
    const auto period = Duration(int64_t(1e9 / framesPerSecond));
    StreamReport report;
    GestureFrameBuilder builder(lastGeneration_);
    auto nextFrame = clock_->now();
    const auto pace = [&]() -> asio::awaitable<void> {
        nextFrame = nextFrame.advanced(period);
        co_await clock_->sleepUntil(nextFrame);
    };
    const auto now = [&] { return secondsOf(timestamps_->now()); };

    PressCounters presses;
    // One pointer gesture: `frames` samples along `by`, the button held when `held`.
    const auto pointerGesture = [&](Vec2 by, std::size_t frames, bool held) -> asio::awaitable<void> {
        const uint32_t generation = builder.begin(now());
        Payload began = GestureBoundary{GestureEdge::began, GestureMode::pointer, generation};
        co_await sendFrame(std::move(began), report);
        if (held) presses.increment(MouseButton::left);
        for (std::size_t i = 1; i <= frames; ++i) {
            co_await pace();
            const double f = double(i) / double(frames);
            builder.addSample(Vec2{by.x * f, by.y * f}, now());
            auto batch = builder.flush();
            Payload frame =
                PointerFrame{generation, batch ? std::move(batch->samples) : std::vector<PointerSample>{},
                             held ? ButtonMask::left() : ButtonMask(), ModifierMask(), presses};
            co_await sendFrame(std::move(frame), report);
        }
        if (held) {
            co_await pace();
            Payload release = PointerFrame{generation, {}, ButtonMask(), ModifierMask(), presses};
            co_await sendFrame(std::move(release), report);
        }
        builder.end();
        Payload ended = GestureBoundary{GestureEdge::ended, GestureMode::pointer, generation};
        co_await sendFrame(std::move(ended), report);
    };

    for (const auto& step : script.steps) {
        if (const auto* move = std::get_if<GestureScript::Move>(&step)) {
            co_await pointerGesture(move->by, GestureScript::framesFor(move->duration, framesPerSecond),
                                    false);
        } else if (const auto* drag = std::get_if<GestureScript::Drag>(&step)) {
            co_await pointerGesture(drag->by, GestureScript::framesFor(drag->duration, framesPerSecond),
                                    true);
        } else if (const auto* click = std::get_if<GestureScript::Click>(&step)) {
            const uint32_t generation = builder.begin(now());
            Payload began = GestureBoundary{GestureEdge::began, GestureMode::pointer, generation};
            co_await sendFrame(std::move(began), report);
            presses.increment(click->button);
            builder.addSample(Vec2{0, 0}, now());
            auto batch = builder.flush();
            Payload down =
                PointerFrame{generation, batch ? std::move(batch->samples) : std::vector<PointerSample>{},
                             ButtonMask(click->button), ModifierMask(), presses};
            co_await sendFrame(std::move(down), report);
            co_await pace();
            Payload up = PointerFrame{generation, {}, ButtonMask(), ModifierMask(), presses};
            co_await sendFrame(std::move(up), report);
            builder.end();
            Payload ended = GestureBoundary{GestureEdge::ended, GestureMode::pointer, generation};
            co_await sendFrame(std::move(ended), report);
        } else if (const auto* scroll = std::get_if<GestureScript::Scroll>(&step)) {
            const std::size_t frames = GestureScript::framesFor(scroll->duration, framesPerSecond);
            const double seconds = std::max(std::chrono::duration<double>(scroll->duration).count(), 1e-3);
            const uint32_t generation = builder.begin(now());
            Payload began = GestureBoundary{GestureEdge::began, GestureMode::scroll, generation};
            co_await sendFrame(std::move(began), report);
            for (std::size_t i = 1; i <= frames; ++i) {
                co_await pace();
                const double f = double(i) / double(frames);
                // The displacement is the gesture's total so far.
                Payload frame = ScrollFrame{generation, Vec2{scroll->by.x * f, scroll->by.y * f},
                                            Vec2{scroll->by.x / seconds, scroll->by.y / seconds}};
                co_await sendFrame(std::move(frame), report);
            }
            builder.end();
            Payload ended = GestureBoundary{GestureEdge::ended, GestureMode::scroll, generation};
            co_await sendFrame(std::move(ended), report);
        } else if (const auto* swipe = std::get_if<GestureScript::Swipe>(&step)) {
            const std::size_t frames = GestureScript::framesFor(swipe->duration, framesPerSecond);
            const uint32_t generation = builder.begin(now());
            Payload began = GestureBoundary{GestureEdge::began, GestureMode::swipe, generation};
            co_await sendFrame(std::move(began), report);
            for (std::size_t i = 1; i <= frames; ++i) {
                co_await pace();
                // The progress is the gesture's total so far.
                const double f = double(i) / double(frames);
                Payload frame = SwipeFrame{generation, swipe->axis, float(swipe->progress * f)};
                co_await sendFrame(std::move(frame), report);
            }
            builder.end();
            Payload ended = GestureBoundary{GestureEdge::ended, GestureMode::swipe, generation};
            co_await sendFrame(std::move(ended), report);
        } else if (const auto* pause = std::get_if<GestureScript::Pause>(&step)) {
            nextFrame = nextFrame.advanced(pause->duration);
            co_await clock_->sleepUntil(nextFrame);
        }
    }
    lastGeneration_ = builder.generation();
    co_return report;
}

asio::awaitable<StreamReport> PhoneSimulator::streamFrames(std::size_t count, double framesPerSecond,
                                                           std::size_t samplesPerFrame) {
    if (!isConnected()) throw PhoneError(PhoneError::Kind::notConnected);
    const bool paced = framesPerSecond > 0 && std::isfinite(framesPerSecond);
    const auto period = paced ? Duration(int64_t(1e9 / framesPerSecond)) : Duration(0);
    samplesPerFrame = std::clamp<std::size_t>(samplesPerFrame, 1, PointerFrame::maximumSampleCount);
    StreamReport report;
    GestureFrameBuilder builder(lastGeneration_);
    const uint32_t generation = builder.begin(secondsOf(timestamps_->now()));
    Payload began = GestureBoundary{GestureEdge::began, GestureMode::pointer, generation};
    co_await sendFrame(std::move(began), report);
    auto nextFrame = clock_->now();
    for (std::size_t i = 0; i < count; ++i) {
        if (paced) {
            nextFrame = nextFrame.advanced(period);
            co_await clock_->sleepUntil(nextFrame);
        }
        const double now = secondsOf(timestamps_->now());
        const double spacing = paced ? 1 / (framesPerSecond * double(samplesPerFrame)) : 0;
        for (std::size_t k = 0; k < samplesPerFrame; ++k) {
            // The frame's samples spread over the period it covers, the newest now.
            const double angle = (double(i) + double(k + 1) / double(samplesPerFrame)) * 0.1;
            builder.addSample(Vec2{40 * std::cos(angle) - 40, 40 * std::sin(angle)},
                              now - double(samplesPerFrame - 1 - k) * spacing);
        }
        auto batch = builder.flush();
        Payload frame =
            PointerFrame{generation, batch ? std::move(batch->samples) : std::vector<PointerSample>{},
                         ButtonMask(), ModifierMask(), PressCounters()};
        co_await sendFrame(std::move(frame), report);
    }
    builder.end();
    Payload ended = GestureBoundary{GestureEdge::ended, GestureMode::pointer, generation};
    co_await sendFrame(std::move(ended), report);
    lastGeneration_ = builder.generation();
    co_return report;
}

std::vector<SleepInstant> PhoneSimulator::answerArrivals(std::span<const SleepInstant> asked,
                                                         std::span<const SleepInstant> pages) {
    std::vector<SleepInstant> answers;
    std::size_t next = 0;
    for (const SleepInstant request : asked) {
        // Pages that came before the request left are no answer to it: the desktop also sends the deck of its
        // own accord, after a press that changed it.
        while (next < pages.size() && pages[next] < request)
            ++next;
        if (next == pages.size()) break;
        answers.push_back(pages[next++]);
    }
    return answers;
}

asio::awaitable<BurstReport> PhoneSimulator::pressBurst(BurstOptions options) {
    if (!isConnected()) throw PhoneError(PhoneError::Kind::notConnected);
    auto& deck = observers_->deck;
    constexpr Duration poll = 2ms;

    // The page first, so the presses carry the generation the desktop shows.
    const std::size_t pagesBefore = deck.pages.size();
    co_await send(DeckRequestMessage{options.page});
    const SleepInstant shownBy = clock_->now().advanced(options.answerBound);
    while (deck.pages.size() == pagesBefore && isConnected() && clock_->now() < shownBy)
        co_await clock_->sleepFor(poll);
    if (deck.pages.size() == pagesBefore || !deck.generation)
        throw PhoneError(PhoneError::Kind::notConnected, "the desktop sent no deck");

    BurstReport report;
    const std::size_t firstAnswer = deck.pages.size();
    const std::size_t marksBefore = deck.marks;
    deck.longestSilence = Duration::zero();
    const SleepInstant start = clock_->now();
    std::vector<SleepInstant> asked;
    for (std::size_t i = 0; i < options.presses; ++i) {
        co_await send(DockPressMessage{options.slot, *deck.generation, DockPressMessage::Kind::activate});
        co_await send(DeckRequestMessage{options.page});
        asked.push_back(clock_->now());
        ++report.presses;
        if (options.gap > Duration::zero()) co_await clock_->sleepFor(options.gap);
    }
    const auto answers = [&] {
        return answerArrivals(asked, std::span(deck.pages).subspan(std::min(firstAnswer, deck.pages.size())));
    };
    const SleepInstant answeredBy = start.advanced(options.answerBound);
    while (answers().size() < asked.size() && isConnected() && clock_->now() < answeredBy)
        co_await clock_->sleepFor(poll);

    const auto arrivals = answers();
    report.answered = arrivals.size();
    report.marks = deck.marks - marksBefore;
    std::vector<Duration> waits;
    for (std::size_t i = 0; i < arrivals.size(); ++i)
        waits.push_back(asked[i].durationTo(arrivals[i]));
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) {
        report.medianAnswer = waits[waits.size() / 2];
        report.slowestAnswer = waits.back();
    }
    if (report.answered < asked.size())
        report.untilAnswered = options.answerBound;
    else if (!asked.empty())
        report.untilAnswered = start.durationTo(arrivals.back());
    // A silence still going on counts too.
    report.longestSilence = deck.longestSilence;
    if (deck.lastArrival)
        report.longestSilence = std::max(report.longestSilence, deck.lastArrival->durationTo(clock_->now()));
    report.connected = isConnected();
    co_return report;
}

// ---- Printing
// ----------------------------------------------------------------------------------------------

std::string PhoneSimulator::summary(const Packet& packet) {
    const std::string kind(name(packet.type()));
    const std::string detail = std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, HelloAck>)
                return fmt::format("accepted={} display={}x{}", m.accepted, m.displayBounds.width,
                                   m.displayBounds.height);
            else if constexpr (std::is_same_v<T, PairingChallenge>)
                return fmt::format("nonce={} bytes", m.nonce.size());
            else if constexpr (std::is_same_v<T, Heartbeat> || std::is_same_v<T, HeartbeatAck>)
                return fmt::format("token={}", m.token);
            else if constexpr (std::is_same_v<T, TimeSyncRequest>)
                return fmt::format("originate={}", m.originateTime);
            else if constexpr (std::is_same_v<T, TimeSyncReply>)
                return fmt::format("originate={} receive={} transmit={}", m.originateTime, m.receiveTime,
                                   m.transmitTime);
            else if constexpr (std::is_same_v<T, DeckActionAck>)
                return fmt::format("button={} succeeded={}", m.buttonID, m.succeeded);
            else if constexpr (std::is_same_v<T, Goodbye>)
                return fmt::format("reason={}", m.reason);
            else if constexpr (std::is_same_v<T, ReleaseAll>)
                return fmt::format("reason={}", int(m.reason));
            else if constexpr (std::is_same_v<T, PointerFrame>)
                return fmt::format("generation={} samples={}", m.generation, m.samples.size());
            else
                return {};
        },
        packet.payload);
    std::string line = fmt::format("{} seq={}", kind, packet.sequence);
    if (!detail.empty()) line += " " + detail;
    return line;
}

} // namespace velto
