// The live session's receive loop, its dispatch and the three loops beside it, on virtual time, plus one run
// on real threads.

#include "VeltoMacKit/hub/ServerPump.h"

#include "VeltoCore/link/LoopbackTransport.h"
#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoCore/wire/PacketCodec.h"
#include "input/LinkSession.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ClockTimestamps.h"
#include "tests/support/FakeHotKeyProvider.h"
#include "tests/support/FakeWifiChannelProbe.h"
#include "tests/support/RecordingPointerPosting.h"
#include "tests/support/RecordingTransport.h"
#include "tests/support/VirtualTime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::RecordingPointerPosting;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the session pump against recording fakes and compares what comes out: log lines, packets
// sent back, posted input and link samples. Apart from the text table and the threaded test, a rig
// owns a virtual clock; `push` hands the pump one datagram and runs it until idle, and `advance`
// moves time so that watchdogs, display ticks and sync windows come due. Callbacks and fakes are
// prepared before `start` launches the pump. The threaded test uses a pool and the real clock
// instead, so it locks its log and waits for the last heartbeat's answer before counting.
constexpr int64_t kSecond = 1'000'000'000;
constexpr uint32_t kMissionControlHotKey = uint32_t(SystemShortcut::Identifier::missionControl);

// A pump over a recording link and a session on a recording poster, on virtual time starting at 100 s.
struct PumpRig {
    // The session clock runs `sessionOffset` away from the virtual clock; `fixedUptime` stops the arrival
    // clock at that value.
    explicit PumpRig(Duration sessionOffset = {}, std::optional<int64_t> fixedUptime = std::nullopt)
        : sessionClock(std::make_shared<test::ClockTimestamps>(vt.clock, sessionOffset)) {
        // A manual source keeps its value while virtual time advances, so windows measured on it
        // have zero length. Otherwise arrivals are timed on the unshifted virtual clock, whatever
        // `sessionOffset` is.
        if (fixedUptime)
            uptime = std::make_shared<ManualTimestampSource>(*fixedUptime);
        else
            uptime = std::make_shared<test::ClockTimestamps>(vt.clock);
        LinkSession::Desktop desktop;
        desktop.shortcuts = SystemShortcut(hotKeys);
        // The session's own timed work gets the rig's executor and clock, so it too moves when a
        // test advances time.
        desktop.walks = {vt.io.get_executor(), clock};
        session = std::make_shared<LinkSession>(
            poster, sessionClock, [](const std::string&) {}, std::move(desktop));
    }
    // The pump's callbacks capture this rig, so an unfinished pump is cancelled and run to its end
    // here, while the members they use still exist. Cancelling alone would leave the unwinding
    // queued on an executor that is about to go.
    ~PumpRig() {
        if (pump && !pump->finished) {
            pump->cancel();
            vt.runUntilIdle();
        }
    }
    // Callbacks hold `this` and `clock` points into `vt`, so a copy would still refer to the first
    // rig.
    PumpRig(const PumpRig&) = delete;
    PumpRig& operator=(const PumpRig&) = delete;

    // Kept apart from the constructor so that a test can install session callbacks and hot keys
    // before the first packet is handled. Call it before using `pump` directly, which is null
    // until then.
    void start() {
        ServerPump::PumpInputs in;
        in.link = link;
        in.session = session;
        in.outbound = outbound;
        // Reads the flag at the time of the call, so a test can withdraw trust while the pump
        // runs, and counts the calls so that a test can tell when a check took place.
        in.trustCheck = [this] {
            ++trustChecks;
            return trusted;
        };
        in.log = [this](std::string text) { hubLog.push_back(std::move(text)); };
        in.pathReport = [this](PathReportMessage report) { reports.push_back(std::move(report)); };
        in.executor = vt.io.get_executor();
        // The main executor is the same one as the pump's, and hopping between them takes no
        // virtual time; that is why the expected lines say "main-actor hop 0ms".
        in.mainExecutor = vt.io.get_executor();
        in.sleepClock = clock;
        in.uptime = uptime;
        pump = vt.probe(ServerPump::runSessionPump(std::move(in)));
    }

    // Stamps the packet with the session clock, queues it in wire form and lets the pump handle it
    // completely before returning. Tests compare timestamps with the current clock straight
    // afterwards, which works because virtual time stands still here.
    void push(Payload payload, uint32_t sequence = 1) {
        Packet packet{sequence, uint64_t(sessionClock->nanoseconds()), std::move(payload)};
        link->inbound.push(Datagram(packet, WireFormat::version));
        vt.runUntilIdle();
    }
    // The step sets how finely time moves. Tests that measure 10 ms gaps or count 8 ms ticks pass
    // that interval as the step instead of the default 100 ms.
    void advance(Duration by, Duration step = 100ms) { vt.advanceInSteps(by, step); }

    // Decodes the recorded bytes rather than keeping packet objects, so the checks see what a
    // receiver would read from the wire.
    std::vector<Packet> sent() const {
        std::vector<Packet> out;
        for (const auto& d : link->sent())
            out.push_back(PacketCodec::decode(d.bytes));
        return out;
    }
    // Keeps the sending order, so `back()` on the result is the latest packet of that type.
    std::vector<Packet> sentOf(MessageType type) const {
        std::vector<Packet> out;
        for (auto& p : sent())
            if (p.type() == type) out.push_back(p);
        return out;
    }
    std::vector<std::string> hubLines(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& line : hubLog)
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }
    int posterCalls(RecordingPointerPosting::Call::Kind kind) const {
        int n = 0;
        for (const auto& c : poster->calls())
            n += c.kind == kind;
        return n;
    }
    std::vector<LinkDoctor::Sample> doctorSamples() const { return session->state().doctor.window(); }
    bool pumpRunning() const { return pump && !pump->finished; }

    // Members are built in this order and destroyed in reverse. The log capture therefore exists
    // before the session is made and outlasts it, and `vt` is ready when the clocks below are
    // built from it.
    test::ScopedLogCapture capture;
    test::VirtualTime vt{VirtualInstant{100 * kSecond}};
    // Built from an empty owner, this pointer neither counts references nor deletes: the clock
    // belongs to `vt`, which must outlive whoever holds a copy.
    std::shared_ptr<SleepClock> clock{std::shared_ptr<void>(), &vt.clock};
    std::shared_ptr<TimestampSource> sessionClock;
    std::shared_ptr<TimestampSource> uptime;
    std::shared_ptr<RecordingPointerPosting> poster = std::make_shared<RecordingPointerPosting>();
    std::shared_ptr<test::FakeHotKeyProvider> hotKeys = std::make_shared<test::FakeHotKeyProvider>();
    std::shared_ptr<LinkSession> session;
    std::shared_ptr<test::RecordingTransport> link = std::make_shared<test::RecordingTransport>();
    std::shared_ptr<OutboundSequencer> outbound = std::make_shared<OutboundSequencer>();
    bool trusted = true;
    int trustChecks = 0;
    std::vector<std::string> hubLog;
    std::vector<PathReportMessage> reports;
    // Null until `start`, which is why the destructor and `pumpRunning` test it first. Being the
    // last member, it is destroyed before the objects the pump works on.
    std::shared_ptr<test::Probe<void>> pump;
};

// Makes a frame with a single sample. `elapsed` is in nanoseconds: the tests pass 10'000'000 for
// each 10 ms step.
PointerFrame frameAt(uint64_t elapsed, float x) {
    return PointerFrame{1, {{elapsed, x, 10}}, {}, {}, {}};
}

// ---- The receive loop

TEST(SessionPumpTest, TheFirstPacketIsLoggedByItsKindAndStartsTheFirstSync) {
    const std::vector<std::pair<Payload, std::string>> rows{
        {PathReportMessage{LinkAttempt::wifi, LinkMedium::wifi, false, false, "en0"},
         "session: first packet (pathReport)"},
        {frameAt(1000, 5), "session: first packet (pointerFrame)"},
    };
    for (const auto& [payload, line] : rows) {
        SCOPED_TRACE(line);
        // A new rig for each row, since a pump has only one first packet.
        PumpRig rig;
        rig.start();
        rig.push(payload);
        // The session clock starts at 100 s, so a sync is due as soon as one packet is in. The
        // packet is counted before the line is written, hence "1 packets in" and not 0.
        EXPECT_THAT(rig.hubLog, ElementsAre(line, "session: sync #1, 1 packets in"));
        EXPECT_THAT(rig.capture->texts("pump"),
                    ElementsAre("pump: worst any-packet gap 0ms \u00b7 main-actor hop 0ms"));
        // The first window has not closed yet.
        EXPECT_TRUE(rig.doctorSamples().empty());
        const auto requests = rig.sentOf(MessageType::timeSyncRequest);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].sequence, 1u);
        // The request carries the session clock twice, in the payload and in the packet header,
        // and both must be the moment of sending.
        EXPECT_EQ(std::get<TimeSyncRequest>(requests[0].payload).originateTime,
                  rig.sessionClock->nanoseconds());
        EXPECT_EQ(int64_t(requests[0].timestamp), rig.sessionClock->nanoseconds());
        EXPECT_TRUE(rig.pumpRunning());
    }
}

TEST(SessionPumpTest, ThePumpLineNamesTheWifiChannelWhenThereIsOne) {
    // Declared before the rig so that the fake probe is in place when the pump starts and is still
    // there when the rig's destructor runs it to its end.
    test::ScopedFakeRadio radio;
    radio.probe->setChannel(36);
    PumpRig rig;
    rig.start();
    rig.push(Heartbeat{1});
    std::vector<test::LogLine> pumpLines;
    for (const auto& line : rig.capture->lines())
        if (line.category == "pump") pumpLines.push_back(line);
    // Compares whole log lines, so the subsystem and category are checked along with the text.
    EXPECT_THAT(pumpLines,
                ElementsAre(test::LogLine{"com.velto.mac", "pump",
                                          "pump: worst any-packet gap 0ms \u00b7 main-actor hop 0ms "
                                          "\u00b7 wifi ch 36"}));
}

// What each kind of message reaches: the session's pipeline, its callbacks, the hub or the phone.
TEST(SessionPumpTest, EachKindGoesWhereItBelongs) {
    using Kind = RecordingPointerPosting::Call::Kind;
    // One message kind with the trace it must leave. `marksAlive` says whether the message resets
    // the session's silence; it is false for releaseAll alone.
    struct Row {
        std::string name;
        Payload payload;
        std::function<void(PumpRig&)> check;
        bool marksAlive = true;
    };
    const PathReportMessage report{LinkAttempt::wired, LinkMedium::wiredEthernet, false, true, "en7"};
    // The timeSyncReply row is sent when the virtual clock reads 101 s. Its originate time lies 2
    // ms before that, so it looks like the answer to a request with a 2 ms round trip, from a peer
    // whose clock is about 99 s ahead.
    const std::vector<Row> rows{
        {"pointerFrame", frameAt(1000, 5),
         [](PumpRig& r) { EXPECT_EQ(r.session->snapshot().framesSeen, 1); }},
        {"gestureBoundary", GestureBoundary{GestureEdge::began, GestureMode::pointer, 1},
         [](PumpRig& r) { EXPECT_TRUE(r.session->signalReadings().isTouchDown); }},
        {"scrollFrame", ScrollFrame{1, {0, 30}, {0, 300}},
         [](PumpRig& r) { EXPECT_FALSE(r.poster->injector->scrollEvents().empty()); }},
        {"swipeFrame", SwipeFrame{1, SwipeAxis::horizontal, 0.4f},
         [](PumpRig& r) { EXPECT_FALSE(r.poster->injector->dockSwipeEvents().empty()); }},
        {"pinchFrame", PinchFrame{1, 1.3f},
         [](PumpRig& r) { EXPECT_FALSE(r.poster->injector->magnifyEvents().empty()); }},
        {"pointerAbsolute", PointerAbsolute{0.5f, 0.25f},
         [](PumpRig& r) {
             EXPECT_THAT(r.poster->postings(),
                         ElementsAre(RecordingPointerPosting::Call{Kind::warp, {0.5, 0.25}, {}}));
         }},
        {"timeSyncReply", TimeSyncReply{101 * kSecond - 2'000'000, 200 * kSecond, 200 * kSecond},
         [](PumpRig& r) { EXPECT_TRUE(r.session->snapshot().clockOffsetNanoseconds.has_value()); }},
        {"pathReport", report, [report](PumpRig& r) { EXPECT_THAT(r.reports, ElementsAre(report)); }},
        {"releaseAll", ReleaseAll{},
         [](PumpRig& r) {
             EXPECT_THAT(r.hubLog, ::testing::Contains("session: peer sent releaseAll"));
             // The rig has been silent for 1 s, short of the 1500 ms at which the watchdog
             // releases, so the single release comes from the message.
             EXPECT_EQ(r.posterCalls(Kind::releaseAll), 1);
             EXPECT_TRUE(r.pumpRunning());
         },
         false},
        {"helloAck", HelloAck{true, {390, 844}, {1, 2}},
         [](PumpRig& r) { EXPECT_TRUE(r.poster->postings().empty()); }},
        {"heartbeatAck", HeartbeatAck{9}, [](PumpRig& r) { EXPECT_TRUE(r.poster->postings().empty()); }},
        {"linkPreference", LinkPreferenceMessage{LinkPreference::wired},
         [](PumpRig& r) { EXPECT_TRUE(r.poster->postings().empty()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PumpRig rig;
        rig.start();
        rig.advance(1s);
        // Makes the later check meaningful: the silence is at least 1 s before the push, so
        // reading 0 afterwards shows that this message reset it.
        ASSERT_GE(rig.session->silenceNanoseconds(), kSecond);
        rig.push(row.payload);
        row.check(rig);
        EXPECT_EQ(rig.session->silenceNanoseconds() == 0, row.marksAlive);
        // Only the clock-sync request goes back; no kind here is answered.
        for (const auto& p : rig.sent())
            EXPECT_EQ(p.type(), MessageType::timeSyncRequest);
        EXPECT_TRUE(rig.pumpRunning());
    }
}

TEST(SessionPumpTest, TheRequestsReachTheSessionsCallbacks) {
    PumpRig rig;
    // The four callbacks write into one list, so the final comparison checks the order of delivery
    // as well as which callback received which message.
    std::vector<std::string> seen;
    rig.session->setDeckRequestAction(
        [&](const DeckRequestMessage& m) { seen.push_back(fmt::format("deck {}", m.page)); });
    rig.session->setDockAction(
        [&](const DockPressMessage& m) { seen.push_back(fmt::format("dock {}", m.slot)); });
    rig.session->setRailAction(
        [&](const RailPressMessage& m) { seen.push_back(fmt::format("rail {}", m.slot)); });
    rig.session->setSliderAction(
        [&](const SliderSetMessage& m) { seen.push_back(fmt::format("slider {}", m.value)); });
    rig.start();
    rig.push(DeckRequestMessage{2});
    rig.push(DockPressMessage{3, 7, DockPressMessage::Kind::flickUp});
    rig.push(RailPressMessage{4, 8});
    rig.push(SliderSetMessage{SliderSetMessage::Kind::volume, 0.5f});
    EXPECT_THAT(seen, ElementsAre("deck 2", "dock 3", "rail 4", "slider 0.5"));
}

TEST(SessionPumpTest, AHeartbeatIsAnsweredWithItsTokenAndAFailedAnswerIsIgnored) {
    PumpRig rig;
    rig.start();
    rig.push(Heartbeat{77});
    rig.advance(250ms);
    rig.push(Heartbeat{78}, 2);
    // Only the answer to token 79 meets this failure; sending works again before token 80. The
    // pump has to survive the error and go on receiving.
    rig.link->failSends(std::make_exception_ptr(TransportError::unreachable()));
    rig.push(Heartbeat{79}, 3);
    rig.link->failSends(nullptr);
    rig.push(Heartbeat{80}, 4);

    EXPECT_TRUE(rig.pumpRunning());
    std::vector<std::pair<uint32_t, uint32_t>> acks; // sequence, token
    // Answers are numbered apart from the sync request: the first heartbeat also triggers a
    // request, yet the second answer is number 2.
    for (const auto& p : rig.sentOf(MessageType::heartbeatAck))
        acks.emplace_back(p.sequence, std::get<HeartbeatAck>(p.payload).token);
    // The failed answer still used its number.
    EXPECT_THAT(acks, ElementsAre(std::pair{1u, 77u}, std::pair{2u, 78u}, std::pair{4u, 80u}));
    // No time has passed since the last push, so the last answer's timestamp must equal the
    // clock's present reading.
    EXPECT_EQ(int64_t(rig.sentOf(MessageType::heartbeatAck).back().timestamp),
              rig.sessionClock->nanoseconds());
}

TEST(SessionPumpTest, ADeckActionIsAcknowledgedWithTheSessionsAnswer) {
    const uint16_t stripControl = uint16_t(kAllStripControls[0]);
    struct Row {
        uint32_t button;
        IdempotencyKey key;
        bool succeeded;
        int keyStrokes; // key down and up events posted so far
    };
    // The rows share one rig and depend on their order. The second repeats the key {1, 1} of the
    // first, so it gets the earlier answer and the stroke total stays at 2; later rows add no
    // strokes either.
    const Row rows[] = {
        {3, {1, 1}, true, 2},            // the hot key is set
        {3, {1, 1}, true, 2},            // a repeat answers again without pressing
        {1, {1, 2}, false, 2},           // the hot key is unavailable
        {stripControl, {1, 3}, true, 2}, // the strip's own answer
        {999, {1, 4}, false, 2},         // names nothing
    };
    PumpRig rig;
    // This is the only hot key given to the fake, which is why button 3 succeeds and button 1 is
    // answered with a failure.
    rig.hotKeys->set(kMissionControlHotKey, 126, 0);
    std::vector<uint16_t> stripPresses;
    rig.session->setStripAction([&](uint16_t control) {
        stripPresses.push_back(control);
        // The callback's result becomes the answer: returning true here is what makes the strip
        // row's acknowledgement report success.
        return true;
    });
    rig.start();
    uint32_t sequence = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.button);
        rig.push(DeckAction{row.button, row.key}, ++sequence);
        const auto acks = rig.sentOf(MessageType::deckActionAck);
        // There is one acknowledgement for each push so far, including the repeated key and the
        // button that names nothing.
        ASSERT_EQ(acks.size(), sequence);
        EXPECT_EQ(acks.back().sequence, sequence);
        EXPECT_EQ(std::get<DeckActionAck>(acks.back().payload),
                  (DeckActionAck{row.button, row.succeeded, row.key}));
        EXPECT_EQ(int(rig.poster->injector->keyEvents().size()), row.keyStrokes);
    }
    EXPECT_THAT(stripPresses, ElementsAre(stripControl));
}

TEST(SessionPumpTest, AGoodbyeReleasesAndEndsWithoutTheReceiveLine) {
    PumpRig rig;
    rig.start();
    rig.push(Heartbeat{1});
    rig.push(Goodbye{}, 2);
    EXPECT_TRUE(rig.pump->succeeded());
    EXPECT_EQ(rig.hubLog.back(), "session: peer sent goodbye");
    EXPECT_TRUE(rig.hubLines("session receive ended: ").empty());
    // Exactly one release: the goodbye itself releases, and ending the pump afterwards does not do
    // so a second time.
    EXPECT_EQ(rig.posterCalls(RecordingPointerPosting::Call::Kind::releaseAll), 1);
    // The children were stopped before the pump returned.
    EXPECT_EQ(rig.vt.clock.sleeperCount(), 0);
    // Longer than the 12 s after which silence ends a session, so a watchdog still running would
    // have added its line by now.
    rig.advance(13s);
    EXPECT_EQ(rig.hubLog.back(), "session: peer sent goodbye");
}

TEST(SessionPumpTest, ADatagramThatDoesNotDecodeOrArrivesOnTheWrongLaneEndsThePump) {
    Packet heartbeat{1, 0, Heartbeat{5}};
    // The first row fails in decoding. The second is a well-formed heartbeat, rejected for its
    // lane alone; elsewhere the datagram is built from the packet and picks the lane itself.
    const std::vector<std::pair<Datagram, std::string>> rows{
        {Datagram(Channel::reliable, std::vector<uint8_t>(20, 0xAB)), "session receive ended: badMagic("},
        {Datagram(Channel::reliable, PacketCodec::encode(heartbeat, WireFormat::version)),
         "session receive ended: wrongChannel"},
    };
    for (const auto& [datagram, prefix] : rows) {
        SCOPED_TRACE(prefix);
        PumpRig rig;
        rig.start();
        // Queued directly, because `push` builds its datagram from a packet and could produce
        // neither of these.
        rig.link->inbound.push(datagram);
        rig.vt.runUntilIdle();
        // The pump turns a receive error into a log line and finishes normally; the exception does
        // not reach whoever started it.
        EXPECT_TRUE(rig.pump->succeeded());
        ASSERT_FALSE(rig.hubLog.empty());
        EXPECT_THAT(rig.hubLog.back(), StartsWith(prefix));
        EXPECT_EQ(rig.vt.clock.sleeperCount(), 0);
    }
}

TEST(SessionPumpTest, ACancelledPumpReportsItsEndAndItsTrustCheckRunsOnceMore) {
    PumpRig rig;
    rig.start();
    rig.push(Heartbeat{1});
    rig.advance(300ms);
    // After 300 ms the first trust check is not yet due, so the one counted below can only come
    // from the cancellation, which moves no virtual time.
    ASSERT_EQ(rig.trustChecks, 0);
    rig.pump->cancel();
    rig.vt.runUntilIdle();
    EXPECT_TRUE(rig.pump->succeeded());
    EXPECT_THAT(rig.hubLog.back(), StartsWith("session receive ended: "));
    EXPECT_EQ(rig.trustChecks, 1);
    EXPECT_EQ(rig.vt.clock.sleeperCount(), 0);
}

// ---- Clock sync and the link doctor

TEST(SessionPumpTest, HeartbeatsAloneGetASyncLineEachSecondButNoDoctorSample) {
    PumpRig rig;
    rig.start();
    uint32_t sequence = 0;
    // Thirteen heartbeats go in at 0, 250, ... 3000 ms. Syncs fall at 0, 1, 2 and 3 s, where the
    // 1st, 5th, 9th and 13th packets arrive; those are the totals in the lines.
    for (int i = 0; i <= 12; ++i) {
        rig.push(Heartbeat{uint32_t(i)}, ++sequence);
        rig.advance(250ms);
    }
    EXPECT_THAT(rig.hubLines("session: sync #"),
                ElementsAre("session: sync #1, 1 packets in", "session: sync #2, 5 packets in",
                            "session: sync #3, 9 packets in", "session: sync #4, 13 packets in"));
    EXPECT_EQ(rig.capture->texts("pump").size(), 4u);
    EXPECT_EQ(rig.sentOf(MessageType::timeSyncRequest).size(), 4u);
    // The windows did close, but they held no pointer frames, and a sample is not taken from
    // heartbeats alone.
    EXPECT_TRUE(rig.doctorSamples().empty());
}

TEST(SessionPumpTest, EachClosedWindowFeedsOneSampleWithItsWorstGapAndFrameRate) {
    PumpRig rig;
    rig.start();
    uint32_t sequence = 0;
    // The first packet closes no window; the next has 100 frames 10 ms apart; the third 49 frames 10 ms
    // apart, a 200 ms hole and 32 frames more.
    rig.push(frameAt(0, 0), ++sequence);
    // Frame 100 arrives exactly 1 s after the first packet and closes the window: worst gap 10 ms,
    // 100 frames in 1 s, hence the sample {10, 100}.
    for (int i = 1; i <= 100; ++i) {
        rig.advance(10ms, 10ms);
        rig.push(frameAt(uint64_t(i) * 10'000'000, float(i)), ++sequence);
    }
    ASSERT_EQ(rig.hubLines("session: sync #").size(), 2u);
    EXPECT_THAT(rig.doctorSamples(), ElementsAre(LinkDoctor::Sample{10, 100}));

    for (int i = 1; i <= 69; ++i) {
        rig.advance(10ms, 10ms);
        // Steps 50 to 68 advance time without sending. The hole runs from the frame at step 49 to
        // the one at step 69, which is 20 steps of 10 ms, or 200 ms.
        if (i <= 49 || i == 69) rig.push(frameAt(uint64_t(100 + i) * 10'000'000, 1), ++sequence);
    }
    // Completes the second: 49 frames before the hole, the one that ends it and these 31 make 81,
    // over 100 steps of 10 ms. The expected sample is therefore {200, 81}.
    for (int i = 0; i < 31; ++i) {
        rig.advance(10ms, 10ms);
        rig.push(frameAt(uint64_t(170 + i) * 10'000'000, 1), ++sequence);
    }
    ASSERT_EQ(rig.hubLines("session: sync #").size(), 3u);
    EXPECT_EQ(rig.capture->texts("pump").back(),
              "pump: worst any-packet gap 200ms \u00b7 main-actor hop 0ms");
    EXPECT_THAT(rig.doctorSamples(), ElementsAre(LinkDoctor::Sample{10, 100}, LinkDoctor::Sample{200, 81}));
}

TEST(SessionPumpTest, TheGapBeforeTheFirstPacketNeverCounts) {
    // The session clock reads 0.2 s, so the first packets do not yet close a window.
    PumpRig rig(-Duration(99'800'000'000));
    rig.start();
    uint32_t sequence = 0;
    // Heartbeat 16 is sent after 16 steps of 50 ms, when the session clock reads 0.2 + 0.8 = 1.0
    // s. That makes the first sync due with 17 packets in.
    for (int i = 0; i <= 16; ++i) {
        rig.push(Heartbeat{uint32_t(i)}, ++sequence);
        rig.advance(50ms, 50ms);
    }
    ASSERT_THAT(rig.hubLines("session: sync #"), ElementsAre("session: sync #1, 17 packets in"));
    // The arrival clock already reads 100 s at the first packet. Only the distances between
    // packets may enter the maximum, so it stays at 50 ms.
    EXPECT_EQ(rig.capture->texts("pump").front(),
              "pump: worst any-packet gap 50ms \u00b7 main-actor hop 0ms");
}

TEST(SessionPumpTest, AWindowOfNoMeasurableLengthFeedsNoSample) {
    // The arrival clock stands still while the session clock moves on.
    PumpRig rig({}, 50 * kSecond);
    rig.start();
    uint32_t sequence = 0;
    for (int i = 0; i <= 250; ++i) {
        rig.push(frameAt(uint64_t(i) * 10'000'000, float(i)), ++sequence);
        rig.advance(10ms, 10ms);
    }
    // Syncs are paced by the session clock, which advances 2.5 s, so they still fall at 0, 1 and 2
    // s. The arrival clock gives those windows a length of zero, from which no frame rate can be
    // worked out.
    EXPECT_EQ(rig.hubLines("session: sync #").size(), 3u);
    EXPECT_TRUE(rig.doctorSamples().empty());
    EXPECT_TRUE(rig.pumpRunning());
}

// ---- The watchdogs beside the pump

TEST(SessionPumpTest, ASilenceOfTwoSecondsReleasesOnceAndKeepsTheSession) {
    PumpRig rig;
    rig.start();
    rig.push(Heartbeat{1});
    rig.advance(2s);
    rig.push(Heartbeat{2}, 2);
    // The second heartbeat starts a new silence, and 1 s of it stays below the 1500 ms limit, so
    // no second line may appear.
    rig.advance(1s);
    EXPECT_THAT(rig.hubLines("silence "), ElementsAre("silence 1500ms - released all input"));
    EXPECT_GE(rig.posterCalls(RecordingPointerPosting::Call::Kind::releaseAll), 1);
    EXPECT_TRUE(rig.pumpRunning());
}

TEST(SessionPumpTest, ASilenceOfTwelveSecondsEndsTheSession) {
    PumpRig rig;
    rig.start();
    rig.push(Heartbeat{1});
    // Drops the first-packet and sync lines, leaving the full list below to the watchdog and the
    // end of the pump.
    rig.hubLog.clear();
    rig.advance(12s);
    // The order shows the chain: input is released at 1.5 s, the session is given up at 12 s, and
    // the aborted link then makes the waiting receive fail with "closed".
    EXPECT_THAT(rig.hubLog,
                ElementsAre("silence 1500ms - released all input", "session: silent 12s - ending session",
                            "session receive ended: closed"));
    EXPECT_TRUE(rig.pump->succeeded());
    EXPECT_EQ(rig.link->events().back().what, "abort");
    EXPECT_EQ(rig.vt.clock.sleeperCount(), 0);
}

TEST(SessionPumpTest, APhoneNoLongerTrustedIsEndedAtTheNextCheck) {
    PumpRig rig;
    rig.start();
    rig.push(Heartbeat{1});
    rig.advance(300ms);
    rig.trusted = false;
    rig.hubLog.clear();
    // Now 900 ms after the start: trust was withdrawn 600 ms ago, but nothing happens until the
    // check at 1 s, which the next 100 ms reach.
    rig.advance(600ms);
    EXPECT_TRUE(rig.hubLog.empty());
    rig.advance(100ms);
    EXPECT_THAT(rig.hubLog,
                ElementsAre("peer no longer trusted - ending session", "session receive ended: closed"));
    // The release belongs to the trust check, since 1 s without packets is too short for the
    // silence watchdog.
    EXPECT_EQ(rig.posterCalls(RecordingPointerPosting::Call::Kind::releaseAll), 1);
    EXPECT_TRUE(rig.pump->succeeded());
}

TEST(SessionPumpTest, TheDisplayTicksEveryEightMillisecondsUntilThePumpEnds) {
    using Kind = RecordingPointerPosting::Call::Kind;
    PumpRig rig;
    rig.start();
    // Time moves in steps of one tick, so 80 ms gives 80 / 8 = 10 ticks, each seen as one idle
    // check on the poster.
    rig.advance(80ms, 8ms);
    EXPECT_EQ(rig.posterCalls(Kind::aimIdleCheck), 10);
    rig.push(Goodbye{});
    // Read after the goodbye has been handled, so another 80 ms must leave the count unchanged.
    const int ticks = rig.posterCalls(Kind::aimIdleCheck);
    rig.advance(80ms, 8ms);
    EXPECT_EQ(rig.posterCalls(Kind::aimIdleCheck), ticks);
}

// ---- Path report text

TEST(SessionPumpTest, APathReportReadsAsMediumInterfaceAndAttempt) {
    // The text is the medium, then the interface in brackets unless its name is empty, then the
    // attempt if there is one. The cellular row sets both flags and its text shows neither.
    const std::vector<std::pair<PathReportMessage, std::string>> rows{
        {{std::nullopt, LinkMedium::unknown, false, false, ""}, "Unknown"},
        {{std::nullopt, LinkMedium::wifi, false, false, "en0"}, "Wi-Fi (en0)"},
        {{LinkAttempt::wired, LinkMedium::wiredEthernet, false, false, "en5"},
         "Wired Ethernet (en5) over the cable attempt"},
        {{LinkAttempt::wifiDirect, LinkMedium::peerToPeerWiFi, false, false, "awdl0"},
         "Peer-to-peer Wi-Fi (AWDL) (awdl0) over the Wi-Fi Direct attempt"},
        {{LinkAttempt::wifi, LinkMedium::cellular, true, true, "pdp_ip0"},
         "Cellular (pdp_ip0) over the Wi-Fi attempt"},
        {{LinkAttempt::bluetooth, LinkMedium::bluetooth, false, false, ""},
         "Bluetooth over the Bluetooth attempt"},
        {{std::nullopt, LinkMedium::loopback, false, false, "lo0"}, "Loopback (same machine) (lo0)"},
    };
    for (const auto& [report, text] : rows)
        EXPECT_EQ(ServerPump::describe(report), text);
}

// ---- Real threads

// A phone streams frames and heartbeats over an in-memory link while the pump, its watchdogs and the display
// tick run on a thread pool with the real clock; the phone then drops the link.
TEST(SessionPumpThreadedTest, ThePumpAndItsLoopsShareTheSessionOnRealThreads) {
    test::ScopedLogCapture capture;
    asio::thread_pool pool(3);
    auto clock = std::make_shared<MonotonicClock>();
    auto timestamps = std::make_shared<SystemTimestampSource>();
    auto poster = std::make_shared<RecordingPointerPosting>();
    LinkSession::Desktop desktop;
    desktop.walks = {pool.get_executor(), clock};
    auto session = std::make_shared<LinkSession>(
        poster, timestamps, [](const std::string&) {}, std::move(desktop));
    const auto pair = LoopbackTransport::makePair();
    const std::shared_ptr<LoopbackTransport> mac = pair.a, phone = pair.b;

    // The log callback may run on a pool thread other than this one, so access to `hubLog` goes
    // through this mutex.
    std::mutex mutex;
    std::vector<std::string> hubLog;
    ServerPump::PumpInputs in;
    in.link = mac;
    in.session = session;
    in.outbound = std::make_shared<OutboundSequencer>();
    in.trustCheck = [] { return true; };
    in.log = [&mutex, &hubLog](std::string text) {
        std::lock_guard lock(mutex);
        hubLog.push_back(std::move(text));
    };
    in.pathReport = [](PathReportMessage) {};
    in.executor = pool.get_executor();
    in.mainExecutor = pool.get_executor();
    in.sleepClock = clock;
    in.uptime = timestamps;

    // Set by the pump's completion handler through a reference, so it has to outlive the pump;
    // joining the pool before the function returns ensures that.
    std::promise<std::exception_ptr> pumpEnded;
    // The strand keeps the pump's own steps from running at the same time on two of the pool's
    // threads, while the pool is still passed in as the executor for its other work.
    asio::co_spawn(asio::make_strand(pool.get_executor()), ServerPump::runSessionPump(std::move(in)),
                   [&pumpEnded](std::exception_ptr e) { pumpEnded.set_value(e); });

    // Everything is passed by value because a coroutine keeps its parameters in its own frame, so
    // the link and the clocks stay alive across each suspension.
    auto sendFrames = [](std::shared_ptr<LoopbackTransport> link, std::shared_ptr<MonotonicClock> clock,
                         std::shared_ptr<SystemTimestampSource> stamps) -> asio::awaitable<void> {
        for (uint32_t i = 1; i <= 300; ++i) {
            Packet frame{i, uint64_t(stamps->nanoseconds()), frameAt(uint64_t(i) * 1'000'000, float(i % 50))};
            co_await link->sendPacket(std::move(frame));
            // Each tenth frame is followed by a heartbeat, numbered 1 to 30 with tokens 10 to 300.
            // The token 300 therefore follows the last frame.
            if (i % 10 == 0) {
                Packet heartbeat{i / 10, uint64_t(stamps->nanoseconds()), Heartbeat{i}};
                co_await link->sendPacket(std::move(heartbeat));
            }
            co_await clock->sleepFor(1ms);
        }
        // Everything before the last heartbeat has been handled once its answer is back.
        for (;;) {
            // Skips sync requests and earlier answers until the one for token 300 arrives.
            // Dropping the link sooner could lose frames still queued, and the count of 300 would
            // then depend on timing.
            const Packet answer = co_await link->receivePacket();
            if (answer.payload == Payload(HeartbeatAck{300})) break;
        }
        co_await link->abort();
    };
    std::promise<void> phoneDone;
    // The handler ignores the exception and sets the promise either way, so a phone loop that
    // fails does not leave the wait below without a result.
    asio::co_spawn(asio::make_strand(pool.get_executor()), sendFrames(phone, clock, timestamps),
                   [&phoneDone](std::exception_ptr) { phoneDone.set_value(); });

    auto ended = pumpEnded.get_future();
    const bool finished = ended.wait_for(20s) == std::future_status::ready;
    if (!finished) {
        // Never leave the pool running: drop the link from here and give up.
        auto abortLink = [](std::shared_ptr<LoopbackTransport> link) -> asio::awaitable<void> {
            co_await link->abort();
        };
        asio::co_spawn(pool, abortLink(mac), asio::detached);
        ended.wait_for(5s);
    }
    phoneDone.get_future().wait_for(5s);
    // Waits for the pool's remaining work, after which no handler can touch the promises, the
    // mutex or the log on this stack.
    pool.join();

    // Has to come before `ended.get()`, which would block for as long as the pump had not
    // finished.
    ASSERT_TRUE(finished);
    EXPECT_EQ(ended.get(), nullptr);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(hubLog.empty());
    EXPECT_EQ(hubLog.front(), "session: first packet (pointerFrame)");
    EXPECT_THAT(hubLog.back(), HasSubstr("session receive ended: "));
    EXPECT_EQ(session->snapshot().framesSeen, 300);
    // A lower bound, because sync requests go out over the same link and are counted too.
    EXPECT_GE(mac->sentCount(), 30); // an answer to every heartbeat
}

} // namespace
} // namespace velto
