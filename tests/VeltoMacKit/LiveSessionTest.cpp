// The live session on its own: its start, supersession and finish, its end, the status loop's generation and
// what it shows of the link, against a recording stand-in for the hub.

#include "VeltoMacKit/hub/LiveSession.h"

#include "VeltoCore/link/NegotiatedTransport.h"
#include "VeltoCore/wire/PacketCodec.h"
#include "security/InMemoryTrustStore.h"
#include "tests/support/ClockTimestamps.h"
#include "tests/support/RecordingHubPart.h"
#include "tests/support/RecordingPointerPosting.h"
#include "tests/support/RecordingTransport.h"
#include "tests/support/VirtualTime.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <utility>

namespace velto {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Stands in for the hub behind the session. Sent events go to one list and the other notable calls
// to another, in order, so a test can tell a session that finished by itself (an event) from one
// closed by end() (calls).
struct FakeHub final : test::RecordingHubPart<LiveSession::Context> {
    // Accepts each event but keeps just its kind; the text is dropped.
    bool send(ListenerEvent event, std::string_view) override {
        events.push_back(event);
        return true;
    }
    // Default settings, so no test here depends on a configured value.
    LiveSession::Settings settings() const override { return {}; }
    bool isCableSide(const std::string& interfaceName) const override {
        return cableSide.contains(interfaceName);
    }
    void updateAdvertising(const LinkPath&) override { calls.push_back("update advertising"); }
    void resumeAdvertising() override { calls.push_back("resume advertising"); }
    void sessionStarted() override { calls.push_back("started"); }
    // Writes the generation into the line, so a test can see which session had its requests
    // routed: the second run gives "requests of 2".
    void routeRequests(LinkSession&, int64_t generation) override {
        calls.push_back("requests of " + std::to_string(generation));
    }
    void sessionEnded() override { calls.push_back("ended"); }
    // Hands the flag over once and clears it, so one set flag leads to at most one restart.
    bool takeStaleKeys() override { return std::exchange(staleKeys, false); }
    void restart() override { calls.push_back("restart"); }

    // Matches whole lines, so a caller has to give the complete text; tests that know just the
    // start of a line use count_if with starts_with.
    size_t count(const std::string& line) const { return size_t(std::ranges::count(lines, line)); }

    std::vector<ListenerEvent> events;
    std::vector<std::string> calls;
    std::set<std::string> cableSide;
    bool staleKeys = false;
};

// Keeps each path the session names to the drain, empty ones included, since naming no path is
// itself something the tests check.
struct LivePhones final : LogDrainSeam {
    void start() override {}
    std::string logFileText() const override { return {}; }
    void setLivePhone(const std::optional<LinkPath>& path) override { named.push_back(path); }
    std::vector<std::optional<LinkPath>> named;
};

// The one paired phone. The rig puts it in the trust store, and runs use its deviceID.
const PairedPeer phone{IdempotencyKey{7, 7}, "Pixel", SecretBytes(32, 7)};

// A live session on virtual time whose phone is paired. With a main executor of its own the hub runs there
// only when the test runs it, while the pump and its watchdogs go on with the virtual clock; with session
// stamps off that clock the session hears silence as it passes.
struct LiveRig {
    // Without a main executor, hub tasks run on the virtual time's own context and the session
    // gets an empty executor in its ports. With one, hub tasks go to main and the session is
    // handed the virtual context separately, which is what lets the two be driven apart.
    explicit LiveRig(asio::io_context* main = nullptr, bool clockedStamps = false)
        : timestamps(clockedStamps
                         ? std::shared_ptr<TimestampSource>(std::make_shared<test::ClockTimestamps>(vt.clock))
                         : std::make_shared<ManualTimestampSource>(1'000'000'000))
        , main(main)
        , live(hub,
               HubTasks(main ? main->get_executor() : vt.io.get_executor(), Logger(kMacSubsystem, "server")),
               LiveSession::Ports{poster, store, timestamps, clock, std::make_shared<OutboundSequencer>(),
                                  main ? vt.io.get_executor() : asio::any_io_executor(), nullptr, nullptr,
                                  nullptr, drain, nullptr}) {
        // The phone has to be in the store before a test starts a run for it.
        store->remember(phone);
    }
    // Ends the session first and drains while the hub is still there, so the link's abort, which
    // end() leaves queued, gets its turn.
    ~LiveRig() {
        live.end();
        runUntilIdle();
        // Whatever is still queued finds the hub gone.
        hub.anchor.reset();
        // Drains again after the anchor is gone, so leftover work is run here and not during the
        // destruction of the members.
        runUntilIdle();
    }
    // Work can hop from one context to the other and back, so both are drained in turn, three
    // times over. It also polls main, so a test that wants main to stay stuck must drive vt
    // directly.
    void runUntilIdle() {
        for (int turn = 0; turn < 3; ++turn) {
            vt.runUntilIdle();
            if (main) main->poll();
        }
    }
    LiveRig(const LiveRig&) = delete;
    LiveRig& operator=(const LiveRig&) = delete;

    // Starts the run on the virtual context. The test with its own main executor spawns live.run()
    // on that one instead.
    std::shared_ptr<test::Probe<void>> run(std::shared_ptr<Transport> link) {
        return vt.probe(live.run(std::move(link), phone.deviceID));
    }
    // Counts the status loop's "route: " lines, which serve as a measure of how often the loop has
    // turned.
    size_t routeLines() const {
        return size_t(
            std::ranges::count_if(hub.lines, [](const auto& l) { return l.starts_with("route: "); }));
    }

    // Declared first, and so destroyed last: the clock pointer, the stamps and the session all
    // lean on it.
    test::VirtualTime vt;
    // An aliasing pointer with no owner: it points at vt's clock and frees nothing, so it is valid
    // just as long as vt is.
    std::shared_ptr<SleepClock> clock{std::shared_ptr<void>(), &vt.clock};
    FakeHub hub;
    std::shared_ptr<InMemoryTrustStore> store = std::make_shared<InMemoryTrustStore>();
    std::shared_ptr<test::RecordingPointerPosting> poster = std::make_shared<test::RecordingPointerPosting>();
    std::shared_ptr<TimestampSource> timestamps;
    std::shared_ptr<LivePhones> drain = std::make_shared<LivePhones>();
    // Not owned; null when the hub shares the virtual context. A test that passes one must declare
    // it before the rig, so that it outlives the rig's destructor, which polls it.
    asio::io_context* main;
    // Declared last because it is built from the members above, and so is destroyed before them.
    LiveSession live;
};

// Runs once with unchanged keys and once with keys that went stale during the session; just the
// second may restart the hub.
TEST(LiveSessionTest, ARunStartsTheSessionAndFinishesItWhenItsLinkEnds) {
    for (bool staleKeys : {false, true}) {
        SCOPED_TRACE(staleKeys);
        LiveRig r;
        r.hub.staleKeys = staleKeys;
        auto link = std::make_shared<test::RecordingTransport>();
        auto run = r.run(link);

        EXPECT_FALSE(run->finished);
        EXPECT_EQ(r.live.generation(), 1);
        EXPECT_EQ(r.live.peer(), phone.deviceID);
        EXPECT_EQ(r.live.link(), link);
        EXPECT_TRUE(r.live.session());
        EXPECT_TRUE(r.live.hasPump());
        // A plain recording transport has negotiated nothing, so there is no wire version to show.
        EXPECT_EQ(r.live.wireVersion(), std::nullopt);
        EXPECT_EQ(r.hub.calls, (std::vector<std::string>{"started", "requests of 1"}));
        // The drain is told once, with no path, as none has been stored yet.
        EXPECT_EQ(r.drain->named, std::vector<std::optional<LinkPath>>{std::nullopt});
        // Stored so that its absence after the finish proves it was cleared.
        r.live.storeLinkPath(LinkPath{LinkMedium::wifi, "wlan0"});
        r.hub.calls.clear();

        link->inbound.finish();
        r.vt.runUntilIdle();
        EXPECT_TRUE(run->succeeded());
        EXPECT_THAT(r.hub.events, ElementsAre(ListenerEvent::sessionEnded));
        EXPECT_EQ(r.live.linkPath(), std::nullopt);
        EXPECT_EQ(
            r.hub.count("the session has ended - reloading the paired phones' keys, which changed meanwhile"),
            size_t(staleKeys));
        // A finish is reported through the sessionEnded event above, so "ended" is not among the
        // calls, unlike after end().
        EXPECT_EQ(r.hub.calls, staleKeys ? std::vector<std::string>{"restart"} : std::vector<std::string>{});
    }
}

TEST(LiveSessionTest, ANewerSessionSupersedesTheLiveOneWhichUnwindsWithoutEndingIt) {
    LiveRig r;
    auto first = std::make_shared<test::RecordingTransport>();
    auto second = std::make_shared<test::RecordingTransport>();
    auto firstRun = r.run(first);
    auto secondRun = r.run(second);
    EXPECT_EQ(r.live.generation(), 2);
    EXPECT_EQ(r.live.link(), second);
    EXPECT_THAT(r.hub.calls, Contains("requests of 2"));

    // Only the newer session's status loop turns.
    r.vt.clock.advance(LiveSession::statusLoopInterval);
    r.vt.runUntilIdle();
    EXPECT_EQ(r.routeLines(), 1u);

    // The first run belongs to generation 1 while the live one is 2, so its finish logs a line but
    // sends no event and leaves the second link in place.
    first->inbound.finish();
    r.vt.runUntilIdle();
    EXPECT_TRUE(firstRun->succeeded());
    EXPECT_EQ(r.hub.count("a superseded session finished unwinding"), 1u);
    EXPECT_TRUE(r.hub.events.empty());
    EXPECT_EQ(r.live.link(), second);
    // A path report the older session still delivers is ignored.
    r.live.notePathReport(PathReportMessage{}, 1);
    EXPECT_EQ(r.live.peerPathReport(), std::nullopt);

    second->inbound.finish();
    r.vt.runUntilIdle();
    EXPECT_TRUE(secondRun->succeeded());
    EXPECT_THAT(r.hub.events, ElementsAre(ListenerEvent::sessionEnded));
}

TEST(LiveSessionTest, AnEndClearsWhatIsShownCancelsThePumpAndAbortsTheLinkAfterTheWorkInHand) {
    LiveRig r;
    auto link = std::make_shared<test::RecordingTransport>();
    auto run = r.run(link);
    r.live.setPeerName("Pixel");
    r.live.storeLinkPath(LinkPath{LinkMedium::wifi, "wlan0"});
    // Carries the current generation, without which the report would be ignored and the later
    // check for its absence would prove nothing.
    r.live.notePathReport(PathReportMessage{}, r.live.generation());
    SessionStats stats;
    stats.latency = LatencySnapshot{};
    stats.clockUncertaintyNanoseconds = 1000;
    stats.isHoldingInput = true;
    stats.verdict = LinkDoctor::RadioStalling{200};
    r.live.noteStats(stats);
    // Makes sure a verdict was showing, so that finding none after the end means it was cleared.
    ASSERT_TRUE(r.live.verdict());
    r.hub.calls.clear();
    const auto linkEvents = link->events().size();

    r.live.end();
    // An end moves the generation on from 1 to 2 though no new session starts; the old run then
    // finds itself superseded when it unwinds.
    EXPECT_EQ(r.live.generation(), 2);
    EXPECT_FALSE(r.live.hasPump());
    EXPECT_FALSE(r.live.link());
    EXPECT_FALSE(r.live.session());
    EXPECT_FALSE(r.live.peer());
    EXPECT_FALSE(r.live.linkPath());
    EXPECT_FALSE(r.live.peerPathReport());
    EXPECT_FALSE(r.live.verdict());
    EXPECT_EQ(r.live.verdictHold(), VerdictPresenter{});
    EXPECT_FALSE(r.live.latency());
    EXPECT_FALSE(r.live.latencyUncertaintyNanoseconds());
    // Held input is let go by the release that comes with an end, not by the end itself.
    EXPECT_TRUE(r.live.isHoldingInput());
    // The name stays for the status of a phone that supersedes this one.
    EXPECT_EQ(r.live.peerName(), "Pixel");
    EXPECT_EQ(r.hub.calls, (std::vector<std::string>{"resume advertising", "ended"}));
    EXPECT_EQ(r.drain->named.back(), std::nullopt);
    // No new link event yet: the abort is queued by end(), not carried out inside it.
    EXPECT_EQ(link->events().size(), linkEvents);

    r.vt.runUntilIdle();
    ASSERT_GT(link->events().size(), linkEvents);
    EXPECT_EQ(link->events().back().what, "abort");
    EXPECT_TRUE(run->finished);
    // The ended session's own finish changes nothing.
    EXPECT_TRUE(r.hub.events.empty());
    EXPECT_EQ(r.hub.count("a superseded session finished unwinding"), 1u);

    r.live.releaseInput();
    EXPECT_FALSE(r.live.isHoldingInput());
    EXPECT_EQ(r.poster->calls().back().kind, test::RecordingPointerPosting::Call::Kind::releaseAll);
}

// install() puts a session in place without running it: it takes a generation, but there is no
// pump and the hub is not called.
TEST(LiveSessionTest, AnInstalledSessionShowsItsWireAndTheMacSeesADirectLinkOnlyOverTheCableSide) {
    LiveRig r;
    r.hub.cableSide = {"usb0"};
    auto link = std::make_shared<NegotiatedTransport>(std::make_shared<test::RecordingTransport>(),
                                                      uint8_t(8), nullptr);
    EXPECT_EQ(r.live.install(phone.deviceID, link, nullptr), 1);
    EXPECT_FALSE(r.live.hasPump());
    EXPECT_TRUE(r.hub.calls.empty());
    EXPECT_EQ(r.live.wireVersion(), link->wireVersion());
    EXPECT_EQ(r.live.unavailableMessageTypes(), link->unavailableMessageTypes());

    struct Row {
        std::optional<std::string> interfaceName;
        bool direct;
    };
    // The medium is wired in each row, so the interface name alone decides: "usb0" is in the cable
    // side set, "wlan0" is not, and a missing name counts as not direct.
    for (const Row& row : {Row{"usb0", true}, Row{"wlan0", false}, Row{std::nullopt, false}}) {
        SCOPED_TRACE(row.interfaceName.value_or("none"));
        r.live.storeLinkPath(LinkPath{LinkMedium::wiredEthernet, row.interfaceName});
        EXPECT_EQ(r.live.macSawDirectLink(), row.direct);
    }

    // A report is stored and logged once; the same one again changes nothing.
    PathReportMessage report;
    report.attempt = LinkAttempt::wired;
    for (int i = 0; i < 2; ++i)
        r.live.notePathReport(report, 1);
    EXPECT_EQ(r.live.honouredAttempt(), LinkAttempt::wired);
    EXPECT_EQ(
        std::ranges::count_if(r.hub.lines, [](const auto& l) { return l.starts_with("link: the iPhone"); }),
        1);
}

// The hub's main executor stuck for fifteen seconds (a press that blocks it, a slow disk) while the phone
// goes on sending heartbeats: the pump answers and counts every one, so the session neither lets go of input
// nor ends; the pump's lines reach the hub log, in order, once the main executor runs again.
TEST(LiveSessionTest, APhoneHeardOnThePumpKeepsItsSessionWhileTheMainExecutorIsStuck) {
    // Outlives the rig, and runs nothing except where the test polls it.
    asio::io_context main;
    LiveRig r(&main, true);
    auto link = std::make_shared<test::RecordingTransport>();
    auto run = test::spawnProbe(main, r.live.run(link, phone.deviceID));
    // Polled once to let the run start on main; the pump then gets going on the virtual context.
    main.poll();
    r.vt.runUntilIdle();

    // 60 beats at 250 ms apart make the fifteen seconds, during which main is not polled.
    constexpr uint32_t beats = 60;
    for (uint32_t beat = 1; beat <= beats; ++beat) {
        link->inbound.push(Datagram(Packet{beat, 0, Heartbeat{beat}}, WireFormat::version));
        r.vt.advanceInSteps(250ms, 50ms);
    }
    std::size_t answers = 0;
    // Each comparison adds 0 or 1, so the sum is the number of acknowledgements sent, which must
    // equal the 60 beats.
    for (const auto& datagram : link->sent())
        answers += PacketCodec::decode(datagram.bytes).type() == MessageType::heartbeatAck;
    EXPECT_EQ(answers, beats);
    EXPECT_EQ(std::ranges::count_if(r.poster->calls(),
                                    [](const auto& call) {
                                        return call.kind ==
                                               test::RecordingPointerPosting::Call::Kind::releaseAll;
                                    }),
              0);
    EXPECT_TRUE(std::ranges::none_of(link->events(), [](const auto& e) { return e.what == "abort"; }));
    // The pump has had things to log, but its lines wait on main, which has not run since the
    // start.
    EXPECT_TRUE(r.hub.lines.empty());
    EXPECT_FALSE(run->finished);

    main.poll();
    ASSERT_FALSE(r.hub.lines.empty());
    EXPECT_EQ(r.hub.lines.front(), "session: first packet (heartbeat)");
    EXPECT_THAT(r.hub.lines, Contains(StartsWith("session: sync #14, ")));
    // The stamps follow the virtual clock in this rig, so a phone that went unheard would have
    // shown up as silence; with fixed stamps this check would mean little.
    EXPECT_TRUE(std::ranges::none_of(r.hub.lines, [](const auto& l) { return l.starts_with("silence "); }));
}

} // namespace
} // namespace velto
