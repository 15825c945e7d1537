// The hub's presence on the local network on its own: the listener's start with the keys it accepts, its
// failures, the accept loop, the advertisement and its watch, the pause while a session runs over the
// network, and the input permission's poll, against a recording stand-in for the hub.

#include "VeltoMacKit/hub/NetworkPresence.h"

#include "security/InMemoryTrustStore.h"
#include "security/PairingKeys.h"
#include "tests/support/HubFakes.h"
#include "tests/support/RecordingHubPart.h"
#include "tests/support/RecordingPointerPosting.h"
#include "tests/support/RecordingTransport.h"
#include "tests/support/VirtualTime.h"

#include <algorithm>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::FakeAdvertisingListener;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using Advertisement = FakeAdvertisingListener::Advertisement;

// The hub's own identity: the rig hands it to NetworkPresence, so it comes back in the expected
// advertisements and goes into the link key derived from the pending secret.
const IdempotencyKey kMac{0x3ac, 1};
// A phone whose 32-byte key is usable, in contrast to the 16-byte key of the "Broken" peer in the
// first test.
const PairedPeer kPixel{IdempotencyKey{7, 7}, "Pixel", SecretBytes(32, 7)};

// Answers NetworkPresence from plain fields that a test sets, and writes down what it is told in
// lists whose order can be compared. The log lines, property notices and anchor that the tests use
// come from RecordingHubPart.
struct FakeHub final : test::RecordingHubPart<NetworkPresence::Context> {
    // Keeps the event and drops its text. The constant true tells the caller that the event was
    // taken.
    bool send(ListenerEvent event, std::string_view) override {
        events.push_back(event);
        return true;
    }
    // An empty failure is recorded like a real one, so a cleared failure can be told from no
    // report at all: one entry without a value means the failure was cleared once.
    void setFailure(std::optional<HubFailure> failure) override { failures.push_back(std::move(failure)); }
    bool showsPairing() const override { return pairing; }
    LinkPreference linkPreference() const override { return preference; }
    size_t pairedDeviceCount() const override { return pairedCount; }
    // Hands back the same secret on each call, so a test can derive the expected link key from
    // `secret` after the listener has been built. The call itself shows up as "renew secret".
    PairingSecret renewPendingSecret() override {
        calls.push_back("renew secret");
        return secret;
    }
    void listenerBuilding() override { calls.push_back("building"); }
    void listenerBuilt(VeltoAdvertisingListener&) override { calls.push_back("built"); }
    void listenerStarted() override { calls.push_back("started"); }
    void scheduleCableFallbackOffer() override { calls.push_back("cable fallback offer"); }
    void admit(std::shared_ptr<Transport> link) override { admitted.push_back(std::move(link)); }
    void inputLost() override { calls.push_back("input lost"); }

    PairingSecret secret = PairingKeys::generateSecret();
    bool pairing = false;
    LinkPreference preference = LinkPreference::automatic;
    // Feeds the hub's count alone and is not tied to the trust store: the health test shows "1
    // paired device(s)" with nothing stored, while the advertised availability follows the store.
    size_t pairedCount = 0;
    std::vector<ListenerEvent> events;
    std::vector<std::optional<HubFailure>> failures;
    // The callbacks share one list, so a test can check their order relative to each other, such
    // as "building" before "renew secret" before "built".
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<Transport>> admitted;
};

// Presence on virtual time with fake listeners that register their service as soon as they advertise.
struct PresenceRig {
    PresenceRig() = default;
    // Stops the accept loop, the poll and the listener first, then runs the executor so that work
    // they had pending can finish while the hub and presence still exist. The anchor goes only
    // after that, and the second run clears what its reset leaves queued. Both runs must happen
    // here, before the members are destroyed.
    ~PresenceRig() {
        presence.stopAccepting();
        presence.stopPermissionPoll();
        presence.dropListener();
        vt.runUntilIdle();
        hub.anchor.reset();
        vt.runUntilIdle();
    }
    // The listener lambda inside `presence` captures `this`, and `presence` is built on this rig's
    // `hub`, so a copy would still point into the rig it was copied from.
    PresenceRig(const PresenceRig&) = delete;
    PresenceRig& operator=(const PresenceRig&) = delete;

    // Started, and its listener's start finished.
    FakeAdvertisingListener& started() {
        // startListener builds the listener but leaves its start queued; running the executor
        // carries it through to the advertisement and the accept loop. The last built listener is
        // dereferenced, so a test whose factory builds none has to call startListener itself.
        presence.startListener();
        vt.runUntilIdle();
        return *listeners.last();
    }

    // Declared first so that it is destroyed last: the members below take its executor or point at
    // its clock.
    test::VirtualTime vt;
    // The empty owner makes this a pointer that owns nothing, so releasing it does not delete a
    // clock that is a member of `vt`. It is valid only as long as `vt` is.
    std::shared_ptr<SleepClock> clock{std::shared_ptr<void>(), &vt.clock};
    std::shared_ptr<InMemoryTrustStore> store = std::make_shared<InMemoryTrustStore>();
    std::shared_ptr<test::RecordingPointerPosting> poster = std::make_shared<test::RecordingPointerPosting>();
    std::shared_ptr<test::FakeLogDrain> drain = std::make_shared<test::FakeLogDrain>();
    std::shared_ptr<test::FakeExperiment> experiment = std::make_shared<test::FakeExperiment>();
    test::FakeListenerFactory listeners{vt.io.get_executor()};
    // Kept apart from `listeners` so that a test can swap the factory after the rig is built.
    NetworkPresence::ListenerFactory makeListener = listeners.function();
    FakeHub hub;
    // Declared last because it is built from the members above; it is therefore also the first to
    // be destroyed.
    NetworkPresence presence{hub, HubTasks(vt.io.get_executor(), Logger(kMacSubsystem, "server")),
                             NetworkPresence::Ports{[this](const BindScope& scope, bool peerToPeer) {
                                                        // Looks up `makeListener` at the moment of the call.
                                                        // Passing the function itself into Ports would fix
                                                        // the factory at construction, and the "factory
                                                        // gives none" row would have no effect.
                                                        return makeListener(scope, peerToPeer);
                                                    },
                                                    store, poster, clock, drain, experiment, kMac, "Studio"}};
};

// ---- Starting the listener

TEST(NetworkPresenceTest, TheListenerTakesEveryUsableKeyAndThePendingSecretThenAdvertisesAndAccepts) {
    for (bool paired : {false, true}) {
        SCOPED_TRACE(paired);
        PresenceRig r;
        // Half the length of kPixel's key. The store accepts this peer, but no link key may be
        // made from it, and the log has to say so.
        const PairedPeer broken{IdempotencyKey{8, 8}, "Broken", SecretBytes(16, 8)};
        if (paired) r.store->remember(kPixel);
        r.store->remember(broken);
        r.experiment->active = true;
        r.experiment->address = "192.0.2.7";
        r.hub.preference = LinkPreference::wired;

        // Checked before the executor runs, to pin what happens within the call itself: the
        // listener exists and the hub has it, yet `starts` is still 0.
        r.presence.startListener();
        // Built and handed to the hub, its start still to come.
        EXPECT_EQ(r.hub.calls,
                  (std::vector<std::string>{"building", "renew secret", "built", "cable fallback offer"}));
        ASSERT_EQ(r.listeners.built.size(), 1u);
        auto& listener = *r.listeners.last();
        EXPECT_EQ(listener.starts, 0);
        EXPECT_EQ(r.presence.listener().get(), &listener);
        std::vector<LinkKey> keys;
        // The order matters, as the scopes are compared whole: stored phones come first and the
        // pending secret's key last. With kPixel stored that makes two keys, without it one.
        if (paired) keys.push_back(PairingKeys::linkKey(kPixel.key()));
        keys.push_back(
            PairingKeys::linkKey(PairingKeys::derivePSK(r.hub.secret, kMac, IdempotencyKey::zero())));
        // The listener tells the hub of links refused for a key it does not hold (a code that did not match).
        const auto& scope = r.listeners.scopes.back();
        EXPECT_NE(scope.unknownKey(), nullptr);
        // The handler is made inside NetworkPresence and cannot be built here, so it is taken from
        // the scope under test; the check above is what proves that there is one.
        EXPECT_EQ(scope, BindScope::network(keys, false, nullptr, scope.unknownKey()));
        // Peer-to-peer is asked for even though the preference is wired.
        EXPECT_THAT(r.listeners.peerToPeerFlags, ElementsAre(true));
        EXPECT_EQ(listener.experimentHost(), "192.0.2.7");
        EXPECT_EQ(r.drain->starts, 1);
        EXPECT_TRUE(r.hub.logged(broken.unusableKeyLine()));
        // Counts usable keys, not stored phones: with kPixel and the broken peer stored it says 1,
        // and with the broken peer alone 0, although the Mac then still advertises as ready.
        EXPECT_TRUE(r.hub.logged(fmt::format("starting with {} paired device(s)", paired ? 1 : 0)));
        // One report without a value: the start clears whatever failure was shown before.
        EXPECT_TRUE(r.hub.failures.size() == 1 && !r.hub.failures[0]);

        // Now the queued start runs, and with it the steps that need a bound port: advertising,
        // the "listening" line and the accept loop.
        r.vt.runUntilIdle();
        EXPECT_EQ(listener.starts, 1);
        // Every stored phone counts towards being ready, also one whose key cannot be used.
        EXPECT_THAT(listener.advertisements, ElementsAre(Advertisement{"Studio", kMac, MacAvailability::ready,
                                                                       LinkPreference::wired}));
        EXPECT_TRUE(r.hub.logged("listening on 7000 as Studio"));
        EXPECT_EQ(r.hub.calls.back(), "started");
        EXPECT_TRUE(r.presence.hasAcceptTask());
        EXPECT_THAT(r.presence.health(), Contains("Reachable on the network, port 7000"));

        // A second start while one listener is up changes nothing.
        r.presence.startListener();
        r.vt.runUntilIdle();
        EXPECT_EQ(r.listeners.built.size(), 1u);
    }
}

TEST(NetworkPresenceTest, WithNoPhoneStoredTheListenerAdvertisesThatItIsNotAccepting) {
    PresenceRig r;
    auto& listener = r.started();
    EXPECT_EQ(listener.advertisements.back().availability, MacAvailability::notAccepting);
    EXPECT_TRUE(r.hub.logged("listening on 7000, not accepting - pair a device to enable"));
}

TEST(NetworkPresenceTest, AListenerThatCannotBeBuiltOrStartedFailsTheHubAndNeverAdvertises) {
    struct Row {
        const char* label;
        std::function<void(PresenceRig&)> arrange;
        std::string line;
        // A listener that was built stays held when its start fails; when the build fails there is
        // nothing to hold.
        bool keepsListener;
    };
    // The exception's text has to turn up at the end of the logged line. The rows' lambdas capture
    // this by reference, so it is declared before them.
    const auto error = std::make_exception_ptr(std::runtime_error("port in use"));
    const Row rows[] = {
        {"build throws", [&](PresenceRig& r) { r.listeners.buildError = error; },
         "failed to start: port in use", false},
        {"factory gives none",
         [](PresenceRig& r) { r.makeListener = [](const BindScope&, bool) { return nullptr; }; },
         "failed to start: the listener factory gave no listener", false},
        {"start throws", [&](PresenceRig& r) { r.listeners.startError = error; },
         "could not start listening: port in use", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        PresenceRig r;
        // Arranged before the start, since the factory and its errors are consulted while the
        // listener is being built.
        row.arrange(r);
        r.presence.startListener();
        r.vt.runUntilIdle();

        EXPECT_TRUE(r.hub.logged(row.line));
        EXPECT_THAT(r.hub.events, ElementsAre(ListenerEvent::listenerFailed));
        // Only the latest report is looked at, because a start may also have recorded an empty one
        // that clears an older failure.
        ASSERT_TRUE(r.hub.failures.back());
        EXPECT_EQ(r.hub.failures.back()->doing, HubFailure::Doing::startingTheListener);
        EXPECT_EQ(bool(r.presence.listener()), row.keepsListener);
        EXPECT_FALSE(r.presence.hasAcceptTask());
        EXPECT_FALSE(r.presence.advertisementExpected());
        EXPECT_THAT(r.hub.calls, Not(Contains("started")));
        // Has no listener to check in the "factory gives none" row; it matters most where the
        // listener is kept although its start failed.
        for (const auto& listener : r.listeners.built)
            EXPECT_TRUE(listener->advertisements.empty());
    }
}

TEST(NetworkPresenceTest, AStartThatFinishesAfterTheListenerWasReplacedLeavesTheNewOneAlone) {
    PresenceRig r;
    // Keeps the first start suspended until releaseStart, so that the listener can be replaced in
    // the middle of it.
    r.listeners.holdStarts = true;
    r.presence.startListener();
    r.vt.runUntilIdle();
    auto first = r.listeners.last();
    // Makes the held start end in an error once it is released. That is the harder case: a late
    // failure must not be reported as a failure of the listener that took its place.
    first->startError = std::make_exception_ptr(std::runtime_error("port in use"));

    r.presence.dropListener();
    EXPECT_EQ(first->stops, 1);
    // Lifted before the second start, which therefore finishes in the next run while the first is
    // still held.
    r.listeners.holdStarts = false;
    r.presence.startListener();
    r.vt.runUntilIdle();
    auto second = r.listeners.last();
    ASSERT_NE(first, second);
    EXPECT_EQ(second->advertisements.size(), 1u);

    first->releaseStart();
    r.vt.runUntilIdle();
    EXPECT_TRUE(r.hub.events.empty());
    // Two empty reports, one from each startListener call. A third, with a value, would mean that
    // the old listener's error had reached the hub.
    EXPECT_TRUE(r.hub.failures.size() == 2 && !r.hub.failures[0] && !r.hub.failures[1]);
    EXPECT_TRUE(first->advertisements.empty());
    EXPECT_EQ(r.presence.listener(), second);
    EXPECT_EQ(second->advertisements.size(), 1u);
}

TEST(NetworkPresenceTest, AcceptedLinksGoToAdmissionUntilAcceptingStops) {
    PresenceRig r;
    auto& listener = r.started();
    auto a = std::make_shared<test::RecordingTransport>();
    auto b = std::make_shared<test::RecordingTransport>();
    listener.links.push(a);
    listener.links.push(b);
    // One run takes both waiting links, which shows that the loop goes on accepting after the
    // first, and hands them over in the order they arrived.
    r.vt.runUntilIdle();
    EXPECT_EQ(r.hub.admitted, (std::vector<std::shared_ptr<Transport>>{a, b}));
    EXPECT_EQ(std::ranges::count(r.hub.lines, "peer connected - awaiting identity"), 2);

    r.presence.stopAccepting();
    EXPECT_FALSE(r.presence.hasAcceptTask());
    // Lets the stopped loop wind down before the next link is pushed, so that the link arrives
    // with nobody waiting for it.
    r.vt.runUntilIdle();
    listener.links.push(std::make_shared<test::RecordingTransport>());
    r.vt.runUntilIdle();
    // Three links were pushed and two admitted: the one that came after the stop is left alone.
    EXPECT_EQ(r.hub.admitted.size(), 2u);
}

// ---- The advertisement and its watch

TEST(NetworkPresenceTest, AnAdvertisementThatNeverRegistersShowsTheLocalNetworkBlockedUntilItDoes) {
    PresenceRig r;
    // Set on the factory before the start, because the first advertisement goes out during it.
    r.listeners.registerOnAdvertise = false;
    auto& listener = r.started();
    EXPECT_TRUE(r.presence.advertisementExpected());
    EXPECT_TRUE(r.presence.hasAdvertisementGraceTimer());

    // Pins the edge of the grace: one millisecond short of it nothing is shown, and at exactly the
    // grace the network counts as blocked. Advancing the clock is enough for the timer to be
    // handled.
    r.vt.clock.advance(NetworkPresence::advertisementGrace - 1ms);
    EXPECT_FALSE(r.presence.localNetworkBlocked());
    r.vt.clock.advance(1ms);
    EXPECT_TRUE(r.presence.localNetworkBlocked());
    EXPECT_EQ(r.hub.noticesOf(HubProperty::localNetworkBlocked), 1u);
    EXPECT_TRUE(r.hub.logged("Local Network BLOCKED - this computer is invisible to phones"));
    EXPECT_THAT(r.presence.health(),
                Contains("Local Network BLOCKED - this computer is invisible to phones"));

    // A withdrawal changes nothing. The registration comes from the system's thread and is handled on the
    // main executor.
    listener.reportRegistration(false);
    r.vt.runUntilIdle();
    EXPECT_TRUE(r.presence.localNetworkBlocked());
    listener.reportRegistration(true);
    // Still blocked straight after the report, because the report is only queued until the
    // executor runs.
    EXPECT_TRUE(r.presence.localNetworkBlocked());
    r.vt.runUntilIdle();
    EXPECT_FALSE(r.presence.localNetworkBlocked());
    // One notice for becoming blocked and one for becoming visible; the withdrawal in between
    // added none.
    EXPECT_EQ(r.hub.noticesOf(HubProperty::localNetworkBlocked), 2u);
    EXPECT_TRUE(r.hub.logged("Local Network advertisement registered - this computer is visible again"));
    EXPECT_THAT(r.presence.health(), Contains("Advertising on the local network"));
}

// The service daemon or the system bus going takes a registered advertisement away: said once when it stays
// away past the grace, not again when the advertisement is watched anew while still missing, and its
// return is said.
TEST(NetworkPresenceTest, ARegisteredAdvertisementThatGoesIsSaidLostOnceAndItsReturnSaid) {
    const std::string lost = "Local Network advertisement lost - this computer is invisible to phones until "
                             "it is registered again";
    PresenceRig r;
    auto& listener = r.started();
    r.vt.runUntilIdle();
    ASSERT_TRUE(listener.advertisementRegistered());
    // Otherwise the new advertisement after the pause below would register at once and end the
    // loss that the test is about.
    listener.registerOnAdvertise = false;

    // Losing a registration starts a fresh grace, with the same edge as for an advertisement that
    // was never registered.
    listener.reportRegistration(false);
    r.vt.runUntilIdle();
    r.vt.clock.advance(NetworkPresence::advertisementGrace - 1ms);
    EXPECT_FALSE(r.presence.localNetworkBlocked());
    r.vt.clock.advance(1ms);
    EXPECT_TRUE(r.presence.localNetworkBlocked());
    EXPECT_THAT(r.presence.health(), Contains(lost));

    // A session's pause and its end watch it anew; still missing, nothing new is said.
    r.presence.updateAdvertising(LinkPath{LinkMedium::wifi, "wlan0"});
    // Wi-Fi pauses the advertisement and peer-to-peer brings it back, which starts a new watch on
    // a service that is still missing.
    r.presence.updateAdvertising(LinkPath{LinkMedium::peerToPeerWiFi, "p2p0"});
    r.vt.runUntilIdle();
    // Two graces are long enough for the new watch to run out, so a repeated message would have
    // been logged by now.
    r.vt.clock.advance(2 * NetworkPresence::advertisementGrace);
    EXPECT_TRUE(r.presence.localNetworkBlocked()) << ::testing::PrintToString(r.hub.lines);
    EXPECT_EQ(std::ranges::count(r.hub.lines, lost), 1);
    // That wording belongs to an advertisement that never registered; this one had, so it is only
    // ever called lost.
    EXPECT_FALSE(r.hub.logged("Local Network BLOCKED - this computer is invisible to phones"));

    listener.reportRegistration(true);
    r.vt.runUntilIdle();
    EXPECT_FALSE(r.presence.localNetworkBlocked());
    EXPECT_EQ(std::ranges::count(r.hub.lines,
                                 "Local Network advertisement registered - this computer is visible again"),
              1);
}

TEST(NetworkPresenceTest, ARegisteredOrWithdrawnAdvertisementNeverShowsTheNetworkBlocked) {
    struct Row {
        const char* label;
        // False in the rows that end the watch by other means: their timer is really running and
        // would show the network blocked if it were left alone.
        bool registers;
        std::function<void(PresenceRig&)> then;
    };
    const Row rows[] = {
        {"registers at once", true, [](PresenceRig&) {}},
        {"watch stopped", false, [](PresenceRig& r) { r.presence.stopWatchingAdvertisement(); }},
        {"listener dropped", false, [](PresenceRig& r) { r.presence.dropListener(); }},
        {"paused for a session", false,
         [](PresenceRig& r) {
             r.presence.updateAdvertising(LinkPath{LinkMedium::wifi, "wlan0"});
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        PresenceRig r;
        r.listeners.registerOnAdvertise = row.registers;
        r.started();
        // Runs before the clock moves, while the grace timer is still pending.
        row.then(r);
        r.vt.clock.advance(2 * NetworkPresence::advertisementGrace);
        EXPECT_FALSE(r.presence.localNetworkBlocked());
        EXPECT_FALSE(r.presence.hasAdvertisementGraceTimer());
        EXPECT_EQ(r.hub.noticesOf(HubProperty::localNetworkBlocked), 0u);
    }
}

TEST(NetworkPresenceTest, TheAdvertisementSaysPairingReadyOrNotAccepting) {
    struct Row {
        bool windowOpen;
        bool paired;
        // What refreshAdvertisement says: an open pairing window comes first, and only without one
        // does the store decide between ready and not accepting.
        MacAvailability refreshed;
        // What advertiseInPlace says: the store alone decides, so an open window with a stored
        // phone gives ready instead of pairing.
        MacAvailability inPlace;
    };
    const Row rows[] = {
        {true, true, MacAvailability::pairing, MacAvailability::ready},
        {true, false, MacAvailability::pairing, MacAvailability::notAccepting},
        {false, true, MacAvailability::ready, MacAvailability::ready},
        {false, false, MacAvailability::notAccepting, MacAvailability::notAccepting},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "window " << row.windowOpen << ", paired " << row.paired);
        PresenceRig r;
        auto& listener = r.started();
        // Changed after the start, so the first advertisement went out with an empty store and the
        // calls below have to read the store, window and preference again.
        if (row.paired) r.store->remember(kPixel);
        r.hub.pairing = row.windowOpen;
        r.hub.preference = LinkPreference::bluetooth;

        r.presence.refreshAdvertisement();
        EXPECT_EQ(listener.advertisements.back(),
                  (Advertisement{"Studio", kMac, row.refreshed, LinkPreference::bluetooth}));
        // In place it says only whether phones are accepted: the window is the pairing window's to show.
        EXPECT_EQ(r.presence.advertiseInPlace(), row.inPlace);
        EXPECT_EQ(listener.advertisements.back().availability, row.inPlace);
        // One from the start, one from the refresh and one in place.
        EXPECT_EQ(listener.advertisements.size(), 3u);
    }
}

TEST(NetworkPresenceTest, ASessionOverTheNetworkPausesTheAdvertisementAndItsEndBringsItBack) {
    for (auto medium : kAllLinkMedia) {
        SCOPED_TRACE(int(medium));
        PresenceRig r;
        auto& listener = r.started();
        // The media that pause advertising. A session over any other one, such as Bluetooth or
        // peer-to-peer Wi-Fi, leaves the advertisement as it was.
        const bool pauses = medium == LinkMedium::wifi || medium == LinkMedium::wiredEthernet ||
                            medium == LinkMedium::cellular;

        r.presence.updateAdvertising(LinkPath{medium, "if0"});
        EXPECT_EQ(r.presence.advertisingPaused(), pauses);
        EXPECT_EQ(listener.advertisingStops, int(pauses));
        if (!pauses) continue;
        EXPECT_FALSE(r.presence.advertisementExpected());
        EXPECT_THAT(r.presence.health(), Contains("Local Network advertising paused for the active session"));
        // Nothing is advertised while paused, in place or otherwise.
        r.presence.refreshAdvertisement();
        EXPECT_EQ(r.presence.advertiseInPlace(), std::nullopt);
        // Still just the one from the start: neither call above got through the pause.
        EXPECT_EQ(listener.advertisements.size(), 1u);

        r.presence.resumeAdvertising();
        EXPECT_FALSE(r.presence.advertisingPaused());
        // Resuming advertises by itself, without a further refresh.
        EXPECT_EQ(listener.advertisements.size(), 2u);
        EXPECT_TRUE(r.presence.advertisementExpected());
    }
}

TEST(NetworkPresenceTest, APausedAdvertisementComesBackWhenTheSessionMovesOffTheNetworkOrTheListenerGoes) {
    PresenceRig r;
    auto& listener = r.started();
    r.presence.updateAdvertising(LinkPath{LinkMedium::wifi, "wlan0"});
    r.presence.updateAdvertising(LinkPath{LinkMedium::peerToPeerWiFi, "awdl0"});
    EXPECT_FALSE(r.presence.advertisingPaused());
    // The start's advertisement and the one that moving to peer-to-peer brought back.
    EXPECT_EQ(listener.advertisements.size(), 2u);
    EXPECT_TRUE(r.hub.logged("advertising restored - the session is on peer-to-peer"));
    EXPECT_THAT(r.presence.health(), Contains("Advertising on the local network"));

    // Pauses once more, so that dropping the listener has a pause to clear; a pause left behind
    // would keep the next listener from advertising.
    r.presence.updateAdvertising(LinkPath{LinkMedium::cellular, std::nullopt});
    r.presence.dropListener();
    EXPECT_FALSE(r.presence.advertisingPaused());
    EXPECT_EQ(listener.stops, 1);
    // Without a listener there is nothing to pause.
    r.presence.updateAdvertising(LinkPath{LinkMedium::wifi, "wlan0"});
    EXPECT_FALSE(r.presence.advertisingPaused());
}

// ---- Health and the input permission

TEST(NetworkPresenceTest, TheHealthLinesFollowTheListenerTheStoreAndThePermissionWhichIsPolledUntilGranted) {
    PresenceRig r;
    r.hub.pairedCount = 1;
    r.presence.healthLines();
    EXPECT_EQ(r.presence.health(),
              (std::vector<std::string>{"Accessibility granted", "1 paired device(s)", "Not listening"}));

    // A start reads the permission afresh.
    r.poster->injector->setCanPost(false);
    r.started();
    EXPECT_FALSE(r.presence.permissionGranted());
    EXPECT_TRUE(r.presence.hasPermissionPoll());
    // The whole list is compared, so the order counts too: the permission stays in front, which
    // the later checks of `front()` rely on.
    EXPECT_EQ(r.presence.health(),
              (std::vector<std::string>{"Accessibility MISSING - the cursor cannot move",
                                        "Advertising on the local network", "1 paired device(s)",
                                        "Reachable on the network, port 7000"}));

    // A poll that finds the permission still missing goes on to the next interval; the one that
    // finds it granted is the last.
    r.vt.clock.advance(NetworkPresence::permissionPollInterval);
    EXPECT_TRUE(r.presence.hasPermissionPoll());
    r.poster->injector->setCanPost(true);
    r.vt.clock.advance(NetworkPresence::permissionPollInterval);
    EXPECT_TRUE(r.presence.permissionGranted());
    EXPECT_FALSE(r.presence.hasPermissionPoll());
    // One notice when the start found the permission missing and one when the poll found it
    // granted. The poll in between, which saw no change, gave none.
    EXPECT_EQ(r.hub.noticesOf(HubProperty::permissionGranted), 2u);
    EXPECT_TRUE(r.hub.logged("Accessibility granted"));
    EXPECT_EQ(r.presence.health().front(), "Accessibility granted");
}

TEST(NetworkPresenceTest, AGrantedPermissionNeedsNoPollAndAStoppedPollNeverReports) {
    for (bool grantedAtStart : {true, false}) {
        SCOPED_TRACE(grantedAtStart);
        PresenceRig r;
        r.poster->injector->setCanPost(grantedAtStart);
        r.started();
        EXPECT_EQ(r.presence.hasPermissionPoll(), !grantedAtStart);
        // Taken after the start, because a start that finds the permission missing gives a notice
        // of its own.
        const auto notices = r.hub.noticesOf(HubProperty::permissionGranted);
        r.presence.stopPermissionPoll();
        // Granted after the poll was stopped: a poll still running would see it within the three
        // intervals and change both values checked below.
        r.poster->injector->setCanPost(true);
        r.vt.clock.advance(3 * NetworkPresence::permissionPollInterval);
        EXPECT_EQ(r.presence.permissionGranted(), grantedAtStart);
        EXPECT_EQ(r.hub.noticesOf(HubProperty::permissionGranted), notices);
    }
}

TEST(NetworkPresenceTest, TheDesktopCanTakeThePermissionAndGiveItBack) {
    // A Wayland desktop's portal consent ends and comes back while the hub runs.
    PresenceRig r;
    r.started();
    ASSERT_TRUE(r.presence.permissionGranted());
    ASSERT_FALSE(r.presence.hasPermissionPoll());

    // The injector reports the change itself, which is how a loss is noticed although no poll is
    // running. Its reason becomes the end of the logged line.
    r.poster->injector->changeAccess(false, "The desktop ended Velto\u2019s remote control session.");
    r.vt.runUntilIdle();
    EXPECT_FALSE(r.presence.permissionGranted());
    EXPECT_TRUE(r.hub.logged("Accessibility lost - The desktop ended Velto\u2019s remote control session."));
    EXPECT_THAT(r.hub.calls, Contains("input lost"));
    EXPECT_EQ(r.presence.health().front(), "Accessibility MISSING - the cursor cannot move");
    // The loss starts the poll, so a grant that comes back without a report would be found as
    // well.
    EXPECT_TRUE(r.presence.hasPermissionPoll());

    // Another cause while still missing: no new line, but the panel is told to read it again.
    const auto notices = r.hub.noticesOf(HubProperty::permissionGranted);
    r.poster->injector->changeAccess(false, "Waiting for you to allow remote control.");
    r.vt.runUntilIdle();
    EXPECT_EQ(r.hub.noticesOf(HubProperty::permissionGranted), notices + 1);

    // The report ends the poll along with the loss. Were the poll left running, the intervals
    // below could log the grant a second time.
    r.poster->injector->changeAccess(true, "");
    r.vt.runUntilIdle();
    EXPECT_TRUE(r.presence.permissionGranted());
    EXPECT_FALSE(r.presence.hasPermissionPoll());
    r.vt.clock.advance(3 * NetworkPresence::permissionPollInterval);
    EXPECT_EQ(std::ranges::count(r.hub.lines, "Accessibility granted"), 1);
    EXPECT_EQ(r.presence.health().front(), "Accessibility granted");
}

} // namespace
} // namespace velto
