// Admission, the live session and supersession, as scenarios on the virtual clock: the real enrolment server
// on the hub's side, simulated phones with the real enrolment client at the far end of in-memory links.

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoCore/wire/PacketCodec.h"
#include "security/EncryptedTransport.h"
#include "security/ErrorAdvice.h"
#include "security/KeychainTrustStore.h"
#include "security/PairingKeys.h"
#include "tests/support/FakeSecretStore.h"
#include "tests/support/HubHarness.h"
#include "tests/support/SealingAcceptor.h"
#include "tests/support/SimulatedPhone.h"
#include "tests/support/WrappedLinks.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using test::HubHarness;
using test::SimulatedPhone;
using namespace std::chrono_literals;

// The log names a device by the first eight hex digits of its ID: this one appears as a11ce000,
// while the tablet's small numbers give 00000000.
const IdempotencyKey kAliceID{0xa11ce00000000001, 1};
const IdempotencyKey kTabletID{2, 2}; // HubHarness::peer(2, ...)

// Whether `expected` appears in `lines` in this order (other lines may come between).
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    auto at = lines.begin();
    for (const auto& line : expected) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) return false;
        ++at;
    }
    return true;
}

// Counts whole lines only; a line that merely contains the text doesn't count.
int countOf(const std::vector<std::string>& lines, std::string_view line) {
    return int(std::count(lines.begin(), lines.end(), line));
}

struct SessionFixture : ::testing::Test {
    SessionFixture() { h.clockTimestamps = true; }

    // The tablet is put into the store before the hub starts and can therefore resume without a
    // code. Tests that set otherStore call h.started() directly, because this one fills only the
    // harness's default store.
    VeltoServer& started() {
        h.store->remember(HubHarness::peer(2, "Tablet"));
        return h.started();
    }
    // Carries the same key as the entry that started() stored, and no secret. The hub must exist
    // already, since the phone is told its ID.
    std::shared_ptr<SimulatedPhone> tablet() {
        auto phone = std::make_shared<SimulatedPhone>(kTabletID, "Tablet", h.hub->deviceID());
        phone->key = HubHarness::peer(2, "Tablet").key();
        return phone;
    }
    // Has neither a key nor a secret, so the hub refuses it until a test gives it the code of an
    // open window.
    std::shared_ptr<SimulatedPhone> alice() {
        return std::make_shared<SimulatedPhone>(kAliceID, "Alice's phone", h.hub->deviceID());
    }
    // Opens a pairing window and reads its code off the screen.
    std::shared_ptr<SimulatedPhone> aliceWithTheCode() {
        // The run comes before the secret is read because a window may open only after posted
        // work, and an unopened one has no secret to dereference. The lines of the opening are
        // dropped, so that a test sees only those of the handshake.
        h.hub->beginPairing();
        h.run();
        auto phone = alice();
        phone->secret = *h.hub->pairingSecret();
        h.newLogTexts();
        return phone;
    }
    void connect(SimulatedPhone& phone, uint8_t version = 10) {
        // The hub's end is handed to the listener first, then the phone begins to speak. One run
        // carries the whole exchange through, up to the point where both sides wait for time or
        // for new packets.
        h.listener()->links.push(phone.hubEnd);
        phone.start(h.vt.io, version);
        h.run();
    }
    // Goes forward in small steps instead of one jump, so that loops which set their timer again
    // after each turn get all their turns in between.
    void steps(Duration by) { h.vt.advanceInSteps(by, 4ms); }

    HubHarness h;
};

// ---- The main road

TEST_F(SessionFixture, APhonePairsItsSessionStartsASecondPhoneSupersedesItAndTheFirstAdmissionUnwinds) {
    // Takes one hub through all the ways a session starts and ends: a pairing by code, a
    // supersession by a known phone, and a goodbye. The reload of the keys that the pairing calls
    // for has to wait until the last of these sessions is over.
    auto& hub = started();
    auto a = aliceWithTheCode();

    connect(*a);
    ASSERT_EQ(a->outcome, SimulatedPhone::Outcome::paired);
    auto lines = h.newLogTexts();
    // The pairing is reported before helloAck goes out: the phone may hear that it was accepted
    // only after the hub has kept it. The window closes after the admission, since until then the
    // handshake may still fail.
    EXPECT_TRUE(inOrder(lines, {"peer connected - awaiting identity", "handshake: received hello",
                                "wire: negotiated version 10", "paired with Alice's phone",
                                "handshake: replying helloAck", "admitted a11ce000",
                                "pairing window closed - Alice's phone connected", "serving Alice's phone"}))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(hub.status(), VeltoServer::Status::connected("Alice's phone"));
    EXPECT_EQ(hub.pairingCode(), std::nullopt);
    // The new phone changed the set of keys, but a restart now would disturb the session that has
    // just begun. The flag carries the work over to its end.
    EXPECT_TRUE(hub.needsRestartAfterSession());
    EXPECT_EQ(hub.activePeerID(), kAliceID);
    EXPECT_EQ(hub.negotiatedWireVersion(), 10);
    EXPECT_EQ(hub.pairedDevices().size(), 2u);
    // The new session starts from the settings as they are.
    for (auto type : {MessageType::linkPreference, MessageType::gestureTuning, MessageType::deckAppearance,
                      MessageType::trackpadLook, MessageType::displayPace, MessageType::stripTile,
                      MessageType::sliderState})
        EXPECT_EQ(a->receivedOf(type).size(), 1u) << name(type);
    // Both are noted before the tablet arrives, so the checks below measure only what the
    // supersession changes.
    const auto listenersBefore = h.listeners.built.size();
    const int64_t aliceGeneration = hub.sessionGeneration();

    // The paired tablet comes in while Alice's session runs and takes over.
    auto b = tablet();
    connect(*b);
    ASSERT_EQ(b->outcome, SimulatedPhone::Outcome::resumed);
    lines = h.newLogTexts();
    // The tablet is admitted before Alice's session is ended, so a phone that fails its handshake
    // costs the running session nothing. The old session's own admission unwinds last, when the
    // tablet is already served.
    EXPECT_TRUE(inOrder(lines, {"admitted 00000000", "session ended: a second link was admitted",
                                "serving Tablet", "a superseded session finished unwinding"}))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(countOf(lines, "a superseded session finished unwinding"), 1);
    EXPECT_TRUE(a->linkEnded);
    // One supersession moves the generation on by two. Work that still carries Alice's number can
    // thus never be taken for the tablet's.
    EXPECT_EQ(hub.sessionGeneration(), aliceGeneration + 2);
    EXPECT_EQ(hub.status(), VeltoServer::Status::connected("Tablet"));
    // The first session was ended by the hub: its admission closes nothing off and reloads no keys.
    EXPECT_EQ(h.listeners.built.size(), listenersBefore);
    // The supersession doesn't use up the pending reload; it waits for the tablet's session in
    // turn.
    EXPECT_TRUE(hub.needsRestartAfterSession());
    EXPECT_EQ(hub.lifecycle().state, ListenerState::serving);

    // The tablet says goodbye: its session ends on its own and the keys are reloaded now.
    b->post(h.vt.io, Goodbye{});
    h.run();
    lines = h.newLogTexts();
    EXPECT_TRUE(inOrder(
        lines, {"session: peer sent goodbye", "session ended: the session's pump finished",
                "the session has ended - reloading the paired phones' keys, which changed meanwhile"}))
        << ::testing::PrintToString(lines);
    // Exactly one new listener: the reload was put off across two sessions and is still done only
    // once.
    EXPECT_EQ(h.listeners.built.size(), listenersBefore + 1);
    EXPECT_FALSE(hub.needsRestartAfterSession());
    EXPECT_EQ(hub.activeSession(), nullptr);
    EXPECT_EQ(hub.status(), VeltoServer::Status::listening());
}

// The tablet has a key and never uses the code. Its connection closes the window all the same,
// with the enrolment and the timer, so that no expiry can later restart the listener under its
// session.
TEST_F(SessionFixture, AReturningPhoneTakesAnOpenPairingCodeOffTheScreen) {
    auto& hub = started();
    hub.beginPairing();
    h.run();
    ASSERT_TRUE(hub.pairingCode());
    h.newLogTexts();
    auto b = tablet();
    connect(*b);
    EXPECT_EQ(b->outcome, SimulatedPhone::Outcome::resumed);
    EXPECT_TRUE(inOrder(h.newLogTexts(), {"admitted 00000000", "pairing window closed - Tablet connected"}));
    EXPECT_EQ(hub.pairingCode(), std::nullopt);
    EXPECT_FALSE(hub.enrolment().isPairing());
    EXPECT_FALSE(hub.hasExpiryTimer());
}

// ---- Admissions that end without a session

struct HandshakeCase {
    std::string label;
    // What the phone sends, as raw datagrams; empty: nothing.
    std::vector<Datagram> sent;
    // Virtual time that passes after the datagrams are sent; zero when the answer must come
    // without any wait.
    Duration wait;
    bool sessionLive;
    // Must appear in this order, but others may stand between them.
    std::vector<std::string> lines;
    // None means that the hub must show no failure at all.
    std::optional<VeltoServer::Failure::Doing> failure;
    std::optional<ErrorAdvice::VersionRecovery> hint;
};

// The version here is the one in the packet's header. It is independent of the version a Hello
// carries in its body, which lets a case set the two against each other.
Datagram datagramOf(Payload payload, uint8_t version = 10) {
    return Datagram(Packet{1, 1, std::move(payload)}, version);
}

TEST_F(SessionFixture, AdmissionsEndWithTheirReasonAndOnlyAVersionMismatchOrUnsavedPairingShowsAFailure) {
    const Hello hello7{7, kAliceID, "Old", Size2{1, 1}, IdempotencyKey{3, 3}};
    const Hello hello10{10, kAliceID, "New", Size2{1, 1}, IdempotencyKey{3, 3}};
    // A body of version 7 can still be read, so its hello is logged before it is turned down, and
    // the advice is to update the phone. A header of version 11 stops the reading earlier: no
    // hello is logged, and the advice is to update the Mac. The same version 7 shows no failure
    // while another phone is being served, because that would cover a session that works.
    const std::vector<HandshakeCase> cases{
        {"silent",
         {},
         8s,
         false,
         {"handshake ended: timedOut", "admission ended: the link died before it proved anything"},
         std::nullopt,
         std::nullopt},
        {"speaks before hello",
         {datagramOf(PairingResponse{})},
         0s,
         false,
         {"handshake: received pairingResponse", "handshake ended: the first packet was not hello",
          "admission ended: the peer spoke before hello"},
         std::nullopt,
         std::nullopt},
        {"hello 7",
         {datagramOf(hello7)},
         0s,
         false,
         {"handshake: received hello", "handshake ended: unsupportedVersion(7)",
          "admission ended: the peer's wire version is unsupported"},
         VeltoServer::Failure::Doing::admittingAPeer,
         ErrorAdvice::VersionRecovery::updatePhone},
        {"hello 7 while serving",
         {datagramOf(hello7)},
         0s,
         true,
         {"handshake ended: unsupportedVersion(7)",
          "admission ended: the peer's wire version is unsupported"},
         std::nullopt,
         std::nullopt},
        {"header version 11",
         {datagramOf(hello10, 11)},
         0s,
         false,
         {"handshake ended: unsupportedVersion(11)",
          "admission ended: the link died before it proved anything"},
         VeltoServer::Failure::Doing::admittingAPeer,
         ErrorAdvice::VersionRecovery::updateMac},
        {"unknown phone, no window",
         {datagramOf(hello10)},
         0s,
         false,
         {"handshake: replying helloAck", "refused: noPairingInProgress",
          "admission ended: refused: noPairingInProgress"},
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case gets a hub of its own, hiding the fixture's, so a failure shown in one case
        // cannot leak into the next. The tablet is built by hand below for the same reason: the
        // fixture's helper would take the other hub's ID.
        HubHarness h;
        h.clockTimestamps = true;
        h.store->remember(HubHarness::peer(2, "Tablet"));
        auto& hub = h.started();
        std::shared_ptr<SimulatedPhone> live;
        if (c.sessionLive) {
            live = std::make_shared<SimulatedPhone>(kTabletID, "Tablet", hub.deviceID());
            live->key = HubHarness::peer(2, "Tablet").key();
            h.listener()->links.push(live->hubEnd);
            live->start(h.vt.io);
            h.run();
            ASSERT_EQ(hub.lifecycle().state, ListenerState::serving);
        }
        h.newLogTexts();
        // End b goes to the hub and end a stays with the test, which speaks in raw datagrams and
        // can thus send what a proper client never would.
        auto pair = LoopbackTransport::makePair();
        h.listener()->links.push(pair.b);
        h.run();
        for (const auto& datagram : c.sent)
            test::spawnProbe(h.vt.io, pair.a->sendDatagram(datagram));
        // The silent phone is given 8 s, the point at which the hub stops waiting for a first
        // packet.
        h.vt.advanceInSteps(c.wait, 100ms);
        h.run();
        const auto lines = h.newLogTexts();
        EXPECT_TRUE(inOrder(lines, c.lines)) << ::testing::PrintToString(lines);
        // Both sides are optional, so this also catches a failure that is shown where none is
        // expected.
        EXPECT_EQ(hub.failure() ? std::optional(hub.failure()->doing) : std::nullopt, c.failure);
        if (c.hint) {
            EXPECT_EQ(hub.failure()->versionRecovery, c.hint);
        }
        EXPECT_EQ(hub.admittingLink(), nullptr);
        // A failed admission has to hand the lifecycle back to what it was before: serving if a
        // session was running, listening otherwise.
        EXPECT_EQ(hub.lifecycle().state, c.sessionLive ? ListenerState::serving : ListenerState::listening);
        if (c.sessionLive) {
            EXPECT_EQ(hub.activePeerID(), kTabletID);
        }
        // The far end sees its link go.
        auto ended = test::spawnProbe(h.vt.io, pair.a->receive());
        h.run();
        for (int i = 0; i < 20 && !ended->finished; ++i) {
            ended = test::spawnProbe(h.vt.io, pair.a->receive());
            h.run();
        }
        EXPECT_TRUE(ended->finished && ended->error);
    }
}

TEST_F(SessionFixture, AnUnsavedPairingIsShownAndThePhoneNeverHearsItWasAccepted) {
    // Knows no phone and refuses each save by throwing, so the handshake gets as far as the
    // pairing itself and fails there.
    struct FailingStore final : TrustStore {
        Lookup<PairedPeer> peer(const IdempotencyKey&) override { return Lookup<PairedPeer>::absent(); }
        std::vector<PairedPeer> allPeers() override { return {}; }
        Lookup<PairedPeer> remember(const PairedPeer&) override {
            throw TrustStoreError::writeFailed(-25299);
        }
        void forget(const IdempotencyKey&) override {}
        void forgetEverything() override {}
    };
    // Has to be in place before the hub starts. The harness's own started() is used, as there is
    // no tablet to remember in this store.
    h.otherStore = std::make_shared<FailingStore>();
    auto& hub = h.started();
    auto a = aliceWithTheCode();
    connect(*a);
    const auto lines = h.newLogTexts();
    EXPECT_TRUE(inOrder(lines, {"PAIRING NOT SAVED: writeFailed(status: -25299)",
                                "admission ended: the pairing could not be saved"}))
        << ::testing::PrintToString(lines);
    ASSERT_TRUE(hub.failure());
    EXPECT_EQ(hub.failure()->doing, VeltoServer::Failure::Doing::savingAPairing);
    // The phone must not believe in a pairing the hub couldn't keep: it would come back later with
    // a key that the hub doesn't know.
    EXPECT_NE(a->outcome, SimulatedPhone::Outcome::paired);
    EXPECT_EQ(hub.activeSession(), nullptr);
}

// A save the keyring failed spends the window's code: it goes off the card with its window. The way back is
// open without a restart: the failure goes once the keyring answers again (it did not, at the save), or at
// the next Pair... (a write it refused while reads went on), which shows the code again; the phone then
// pairs.
TEST_F(SessionFixture, AnUnsavedPairingIsSaidUntilTheKeyringAnswersAgainOrPairIsPressed) {
    auto keyring = std::make_shared<test::FakeSecretStore>();
    h.otherStore = std::make_shared<KeychainTrustStore>("com.velto.pairedPeers", keyring,
                                                        std::make_shared<test::FakeSecretStore>());
    auto& hub = h.started();
    // A window opened while the keyring takes a pairing, then `fault`, then the phone pairs; the code it was.
    const auto notSaved = [&](const std::function<void()>& fault, std::string_view line) {
        auto a = aliceWithTheCode();
        const auto code = hub.pairingCode();
        fault();
        // Lets the store take note of the fault before the phone connects.
        h.run();
        connect(*a);
        const auto lines = h.newLogTexts();
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
            << ::testing::PrintToString(lines);
        EXPECT_NE(a->outcome, SimulatedPhone::Outcome::paired);
        EXPECT_TRUE(hub.status().is<VeltoServer::Status::Failed>());
        EXPECT_TRUE(hub.failure() && hub.failure()->doing == VeltoServer::Failure::Doing::savingAPairing);
        EXPECT_EQ(hub.pairingCode(), std::nullopt) << "its code is spent";
        EXPECT_FALSE(hub.enrolment().isPairing());
        EXPECT_FALSE(hub.hasExpiryTimer());
        return code;
    };

    // Here the keyring answers nothing at all, reads included. Its next answer is therefore a sign
    // that things have changed, and the failure goes without the user doing anything.
    notSaved([&] { keyring->setAnswering(false); },
             "PAIRING NOT SAVED: " + std::string(test::FakeSecretStore::silentProblem));
    keyring->setAnswering(true);
    h.run();
    EXPECT_EQ(hub.failure(), std::nullopt);
    EXPECT_EQ(hub.status(), VeltoServer::Status::listening());

    // Here only writes are refused. Reads succeed throughout, so there is no change that could
    // clear the failure, and even lifting the fault leaves it standing.
    const auto code = notSaved([&] { keyring->failStores(-25299); },
                               "PAIRING NOT SAVED: the keychain refused it (status -25299) "
                               "(writeFailed(status: -25299))");
    keyring->failStores(0);
    EXPECT_TRUE(hub.failure()) << "reads went on: only Pair... takes it off";
    hub.beginPairing();
    h.run();
    EXPECT_EQ(hub.failure(), std::nullopt);
    // The window shows the code that was up when the save failed. No phone got a pairing out of
    // it, so it is offered once more.
    EXPECT_EQ(hub.status(), VeltoServer::Status::pairing(code.value_or("")));
    // A plain alice() with the secret of the window that is already open; the helper with the code
    // would open another one.
    auto a = alice();
    a->secret = *hub.pairingSecret();
    connect(*a);
    EXPECT_EQ(a->outcome, SimulatedPhone::Outcome::paired);
    EXPECT_EQ(hub.pairedDevices().size(), 1u);
}

TEST_F(SessionFixture, ALinkArrivingWhileAnotherProvesItselfIsTurnedAwayWithoutDisturbingIt) {
    auto& hub = started();
    // The first link never sends anything, so it keeps the place of the one peer that is proving
    // itself.
    auto first = LoopbackTransport::makePair();
    h.listener()->links.push(first.b);
    h.run();
    h.newLogTexts();
    auto second = tablet();
    connect(*second);
    const auto lines = h.newLogTexts();
    EXPECT_EQ(countOf(lines, "refused another link: one peer is already proving itself"), 1);
    // The refused link must not be reported as an ended admission, as it never had one. Such a
    // line would also suggest that the first link's admission was over.
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("admission ended: "); }));
    // The tablet is a paired phone and would be admitted on its own; it is turned away only
    // because the place is taken.
    EXPECT_TRUE(second->linkEnded);
    EXPECT_EQ(hub.admittingLink(), first.b);
    EXPECT_EQ(hub.lifecycle().state, ListenerState::admitting);
}

// The limit of 8 s applies to each wait for the phone and not to the handshake as a whole. Here 7
// s + 7 s = 14 s pass, which a single limit would have cut off in the middle.
TEST_F(SessionFixture, APhoneThatAnswersEachChallengeInTimeIsNeverCutOffHoweverLongTheWholeHandshake) {
    auto& hub = started();
    auto pair = LoopbackTransport::makePair();
    h.listener()->links.push(pair.b);
    h.run();
    // Hello 7 s after the link arrived, the answer to the challenge 7 s after that.
    h.vt.advanceInSteps(7s, 100ms);
    test::spawnProbe(h.vt.io,
                     pair.a->sendDatagram(datagramOf(Hello{10, kTabletID, "Tablet", Size2{1, 1}, {}})));
    // Waits from before the run, so that it receives the first packet with which the hub answers
    // the hello.
    auto challenge = test::spawnProbe(h.vt.io, pair.a->receivePacket());
    h.run();
    ASSERT_TRUE(challenge->value);
    // Built without a secret: the client proves itself with the stored key alone, as a returning
    // phone does.
    const EnrolmentClient client(hub.deviceID(), kTabletID, std::nullopt,
                                 HubHarness::peer(2, "Tablet").key());
    auto steps = client.handle(challenge->value->payload);
    ASSERT_FALSE(steps.empty());
    h.vt.advanceInSteps(7s, 100ms);
    // The answer is worked out before the second wait but sent only after it, so the hub sees a
    // phone that takes 7 s to reply.
    auto reply = std::get<EnrolmentClient::Step::Reply>(steps[0].value).payload;
    test::spawnProbe(h.vt.io, pair.a->sendDatagram(datagramOf(reply)));
    h.run();
    EXPECT_EQ(hub.activePeerID(), kTabletID) << ::testing::PrintToString(h.logTexts());
}

TEST_F(SessionFixture, TheNegotiatedVersionIsTheHellosCappedAtTenAndEachWithheldKindIsLoggedOnce) {
    // The hub's highest version is 10: an offer of 12 comes down to 10, and an offer of 9 stays at
    // 9.
    for (auto [offered, negotiated] : {std::pair<uint8_t, uint8_t>{12, 10}, {9, 9}}) {
        HubHarness h;
        h.clockTimestamps = true;
        h.store->remember(HubHarness::peer(2, "Tablet"));
        auto& hub = h.started();
        auto b = std::make_shared<SimulatedPhone>(kTabletID, "Tablet", hub.deviceID());
        b->key = HubHarness::peer(2, "Tablet").key();
        h.listener()->links.push(b->hubEnd);
        b->start(h.vt.io, offered);
        h.run();
        EXPECT_EQ(hub.negotiatedWireVersion(), negotiated);
        const auto lines = h.logTexts();
        EXPECT_EQ(countOf(lines, fmt::format("wire: negotiated version {}", negotiated)), 1);
        // Whichever kinds the version rules out, start-up may have tried to send each of them, and
        // none may fill the log with repeats.
        for (auto type : hub.unavailableMessageTypes()) {
            const auto line = fmt::format("wire: suppressed {} for version {}", name(type), negotiated);
            EXPECT_LE(countOf(lines, line), 1) << line;
        }
        if (negotiated == 9) {
            // The trackpad dock came with version 10: withheld, and logged the first time only.
            EXPECT_TRUE(hub.unavailableMessageTypes().contains(MessageType::dockRail));
            // Sends the way the hub's own surfaces do, past nothing but the version check. Two
            // sends must leave one line.
            auto send = hub.surfaces().surfaceSend();
            send(DockRailMessage{});
            send(DockRailMessage{});
            h.run();
            EXPECT_EQ(countOf(h.logTexts(), "wire: suppressed dockRail for version 9"), 1);
        }
    }
}

// A stale admission (its link dropped by a stop) that wakes up while a newer link proves itself must leave
// the newer admission alone.
class SlowToDieLink final : public Transport {
public:
    // The queue alone drives this link: a receive waits on it until the test pushes a datagram or
    // aborts the queue.
    explicit SlowToDieLink(const asio::any_io_executor& executor)
        : inbound(std::make_shared<DatagramQueue>()) {
        (void)executor;
    }
    asio::awaitable<void> sendDatagram(Datagram datagram) override {
        // Kept so that the test can read back the challenge the hub sent and answer it.
        sent.push_back(std::move(datagram));
        co_return;
    }
    asio::awaitable<Datagram> receive() override { return inbound->pop(); }
    asio::awaitable<void> close() override {
        ++closes;
        co_return;
    }
    // Recorded, but a waiting receive goes on until the test ends it.
    asio::awaitable<void> abort() override {
        ++aborts;
        co_return;
    }
    std::shared_ptr<DatagramQueue> inbound;
    std::vector<Datagram> sent;
    int closes = 0;
    int aborts = 0;
};

// Both ways in which the old admission can wake are tried: with a correct answer, which would
// normally admit the phone, and with a dead link, which would normally end the admission. Neither
// result may be applied to the link that has taken its place.
TEST_F(SessionFixture, AStaleAdmissionNeverEndsOrAbortsANewerAdmissionsLink) {
    for (bool staleGetsAdmitted : {false, true}) {
        SCOPED_TRACE(staleGetsAdmitted ? "the stale link is admitted late" : "the stale link dies late");
        HubHarness h;
        h.clockTimestamps = true;
        h.store->remember(HubHarness::peer(2, "Tablet"));
        auto& hub = h.started();
        auto stale = std::make_shared<SlowToDieLink>(h.vt.io.get_executor());
        h.listener()->links.push(stale);
        h.run();
        stale->inbound->push(datagramOf(Hello{10, kTabletID, "Tablet", Size2{1, 1}, {}}));
        h.run();
        // One packet sent means that the old admission is now waiting for the answer, the state in
        // which the restart must catch it.
        ASSERT_EQ(stale->sent.size(), 1u); // the identity challenge

        // The restart aborts the old link, but this link's receive goes on waiting, so the old
        // admission stays suspended while the new listener accepts the next one.
        hub.restart();
        h.run();
        EXPECT_EQ(stale->aborts, 1);
        auto fresh = LoopbackTransport::makePair();
        h.listener()->links.push(fresh.b);
        h.run();
        ASSERT_EQ(hub.admittingLink(), fresh.b);
        h.newLogTexts();

        if (staleGetsAdmitted) {
            // What was sent is kept as encoded bytes and has to be decoded before the client can
            // work out its answer.
            auto challenge = PacketCodec::decode(stale->sent[0].bytes);
            const EnrolmentClient client(hub.deviceID(), kTabletID, std::nullopt,
                                         HubHarness::peer(2, "Tablet").key());
            auto reply =
                std::get<EnrolmentClient::Step::Reply>(client.handle(challenge.payload)[0].value).payload;
            stale->inbound->push(datagramOf(reply));
        } else {
            // Makes the waiting receive fail, as an ordinary link would have done at once when it
            // was aborted.
            stale->inbound->abort();
        }
        h.run();
        const auto lines = h.newLogTexts();
        EXPECT_EQ(hub.admittingLink(), fresh.b) << ::testing::PrintToString(lines);
        EXPECT_EQ(hub.lifecycle().state, ListenerState::admitting);
        EXPECT_EQ(hub.activeSession(), nullptr);
        // The first abort came from the restart. At least one more must follow, because the late
        // admission still has to put down its own link, and only that one.
        EXPECT_GE(stale->aborts, 2);
        // A link that had been aborted by mistake would fail this send, even if admittingLink()
        // still named it.
        auto freshAlive = test::spawnProbe(h.vt.io, fresh.a->sendDatagram(datagramOf(Heartbeat{})));
        h.run();
        EXPECT_FALSE(freshAlive->error);
    }
}

TEST_F(SessionFixture, APhoneForgottenWhileItsAcceptanceGoesOutIsNotAdmitted) {
    auto& hub = started();
    auto b = tablet();
    // The wrapper runs the callback as the acceptance passes through it. The phone thus vanishes
    // from the store after it has proved itself and before the hub installs its session, a gap
    // that only a second look at the store can close.
    h.listener()->links.push(
        std::make_shared<test::OnAcceptanceLink>(b->hubEnd, [this] { h.store->forget(kTabletID); }));
    // Started by hand, as connect() would give the listener the bare link in place of the wrapped
    // one.
    b->start(h.vt.io);
    h.run();
    EXPECT_FALSE(hub.activePeerID());
    EXPECT_FALSE(hub.activeSession());
    const auto lines = h.logTexts();
    EXPECT_EQ(countOf(lines, "refused: the phone is no longer paired"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(countOf(lines, "admission ended: refused: the phone is no longer paired"), 1);
}

// ---- The live session

TEST_F(SessionFixture, TheStatusLoopLogsTheRouteAtOnceASummaryEveryFiveSecondsAndFollowsTheLinksPath) {
    auto& hub = started();
    auto b = tablet();
    // Lets the test change the path under a running session through `current`. The medium and the
    // interface are set before the link is handed over, because the admission already reads them.
    auto link = std::make_shared<test::PathLink>(b->hubEnd);
    link->current.medium = LinkMedium::peerToPeerWiFi;
    link->current.interfaceName = "wlan0";
    h.listener()->links.push(link);
    b->start(h.vt.io);
    h.run();
    ASSERT_EQ(hub.activePeerID(), kTabletID);
    EXPECT_EQ(hub.linkPath(), link->current);
    h.newLogTexts();

    // The loop takes a turn every 250 ms, so 300 ms holds at least one. The route is logged on the
    // first turn and not only with the first summary.
    steps(300ms);
    auto lines = h.newLogTexts();
    EXPECT_EQ(countOf(lines, "route: " + hub.linkRoute().headline()), 1) << ::testing::PrintToString(lines);
    // Stored and logged at the admission: not again.
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("link now: "); }));

    // A changed interface is stored and logged again.
    link->current.interfaceName = "wlan1";
    // The same wait as before, now with another interface: the changed path must be stored, and
    // its line must come exactly once.
    steps(300ms);
    lines = h.newLogTexts();
    EXPECT_EQ(countOf(lines, "link now: this computer is on " + link->current.summary()), 1);
    EXPECT_EQ(hub.linkPath(), link->current);

    // Over Wi-Fi the advertisement pauses; Ethernet keeps it paused without a line; peer-to-peer restores it.
    link->current.medium = LinkMedium::wifi;
    steps(300ms);
    EXPECT_TRUE(hub.advertisingPaused());
    EXPECT_EQ(
        countOf(
            h.newLogTexts(),
            "advertising paused - this computer is serving over Wi-Fi; the radio owes the session its quiet"),
        1);
    link->current.medium = LinkMedium::wiredEthernet;
    // A cable doesn't resume what Wi-Fi paused. The pause is kept as it is, so no line about
    // advertising may appear.
    steps(300ms);
    lines = h.newLogTexts();
    EXPECT_TRUE(hub.advertisingPaused());
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("advertising "); }));
    link->current.medium = LinkMedium::peerToPeerWiFi;
    steps(300ms);
    EXPECT_FALSE(hub.advertisingPaused());
    EXPECT_EQ(countOf(h.newLogTexts(), "advertising restored - the session is on peer-to-peer"), 1);

    // The summary comes every 20th turn; keep the phone talking so the session lives.
    int summaries = 0;
    // 40 rounds of 250 ms make 10 s, and with a summary every 20 turns, or 5 s, there are two of
    // them. The heartbeat in each round keeps the phone clear of the 12 s of silence that would
    // end its session.
    for (int i = 0; i < 40; ++i) {
        b->post(h.vt.io, Heartbeat{});
        steps(250ms);
        for (const auto& l : h.newLogTexts())
            summaries += l.starts_with("session: ") && l.find(" frames, silence ") != std::string::npos;
    }
    EXPECT_EQ(summaries, 2);
}

TEST_F(SessionFixture, TheLivePhoneMayWriteToTheLogDrainAndItsPacketsAreRecordedForTheExperiment) {
    // Set before the hub starts, so that it is in force when the session begins to receive.
    h.experiment->active = true;
    auto& hub = started();
    auto b = tablet();
    auto link = std::make_shared<test::PathLink>(b->hubEnd);
    // The drain must be given this path as a whole, remote address included, since that is how it
    // knows which phone may write to it.
    link->current.medium = LinkMedium::wifi;
    link->current.remoteAddress = "192.168.1.20:52000";
    link->current.remoteHostForDial = "192.168.1.20";
    h.listener()->links.push(link);
    b->start(h.vt.io);
    h.run();
    ASSERT_EQ(hub.activePeerID(), kTabletID);
    ASSERT_FALSE(h.drain->livePhones.empty());
    EXPECT_EQ(h.drain->livePhones.back(), link->current);

    b->post(h.vt.io, Heartbeat{7});
    h.run();
    // Only the presence of a heartbeat is checked, as the handshake and the session may have
    // recorded other packets too.
    const auto recorded = h.experiment->recorded();
    EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(),
                            [](const auto& row) { return row.type == rawValue(MessageType::heartbeat); }));

    hub.stop();
    h.run();
    // The permission ends with the session: a stop has to take it back explicitly, or the last
    // phone would keep it.
    EXPECT_EQ(h.drain->livePhones.back(), std::nullopt) << "no session, no phone but loopback";
}

TEST_F(SessionFixture, APathReportIsStoredOnceAndOneFromASupersededSessionIsIgnored) {
    auto& hub = started();
    auto b = tablet();
    connect(*b);
    // Sent twice without a change. The second report must be stored without a second log line.
    const PathReportMessage report{LinkAttempt::wifi, LinkMedium::wifi, false, false, "en0"};
    b->post(h.vt.io, report);
    h.run();
    b->post(h.vt.io, report);
    h.run();
    EXPECT_EQ(hub.peerPathReport(), report);
    EXPECT_EQ(countOf(h.logTexts(), "link: the iPhone reports Wi-Fi (en0) over the Wi-Fi attempt"), 1);

    // This is the number of the running session, so one less can only belong to a session that is
    // over. The late report names another medium, and the check below would show it if it had been
    // taken over.
    const int64_t old = hub.sessionGeneration();
    hub.notePathReport(PathReportMessage{std::nullopt, LinkMedium::cellular, false, false, ""}, old - 1);
    EXPECT_EQ(hub.peerPathReport(), report);
}

// What a phone names reaches the hub log and the journal escaped as its log lines are: no line of its own, no
// terminal control, no character a viewer hides or acts on, and no backslash that reads as an escape.
TEST_F(SessionFixture, AForgedPathReportStaysOneLineAndShowsEveryHiddenCharacter) {
    struct Case {
        std::string interfaceName; // at most 16 bytes, as the wire carries it
        std::string logged;
    };
    const Case cases[] = {
        {"en0\nforged\x1b[2J", "en0\\nforged\\x1b[2J"},
        {"e\u2028FORGED", "e\\u2028FORGED"},
        {"\u202e0ne\u200b\ufeff", "\\u202e0ne\\u200b\\ufeff"},
        {"\u2066\u00ad\u2061x", "\\u2066\\u00ad\\u2061x"},
        {"en\U000E0041\U000E007F", "en\\U000e0041\\U000e007f"},
        {"e\\u2028", "e\\\\u2028"},
    };
    started();
    auto b = tablet();
    connect(*b);
    // All cases share one session. Each name differs from the one before, so every report counts
    // as a change and gets its line. The whole log is searched each time, which works because no
    // two cases expect the same line.
    for (const auto& c : cases) {
        b->post(h.vt.io,
                PathReportMessage{LinkAttempt::wifi, LinkMedium::wifi, false, false, c.interfaceName});
        h.run();
        const std::string expected =
            "link: the iPhone reports Wi-Fi (" + c.logged + ") over the Wi-Fi attempt";
        // Checked in the hub's own log and in the sink, since each could have been given the raw
        // text.
        EXPECT_EQ(countOf(h.logTexts(), expected), 1) << ::testing::PrintToString(h.logTexts());
        EXPECT_EQ(countOf(h.sink->texts("server"), expected), 1);
    }
}

TEST_F(SessionFixture, APhonesNameIsEscapedInTheHubLog) {
    started();
    h.hub->beginPairing();
    h.run();
    // The name holds one invisible character and one backslash that was typed as such. The first
    // must become visible in the log and the second must be doubled. The window is opened by hand
    // above, because the helper gives its phone an ordinary name.
    auto phone = std::make_shared<SimulatedPhone>(kAliceID, "Alice\U000E0041 \\u202e", h.hub->deviceID());
    phone->secret = *h.hub->pairingSecret();
    connect(*phone);
    ASSERT_EQ(phone->outcome, SimulatedPhone::Outcome::paired);
    const auto lines = h.logTexts();
    EXPECT_TRUE(
        inOrder(lines, {"paired with Alice\\U000e0041 \\\\u202e", "serving Alice\\U000e0041 \\\\u202e"}))
        << ::testing::PrintToString(lines);
}

// ---- Phone requests

struct PressCase {
    std::string label;
    Payload press;
    // What the fake desktop was asked to do, without the time stamps.
    std::vector<std::string> performed;
    // How many dockRunning messages the press must bring about; a refresh of the deck can be told
    // by them.
    int refreshes;
};

// The desktop journal's lines since the last call, without their time stamps.
std::vector<std::string> takeDeskLines(HubHarness& h) {
    std::vector<std::string> lines;
    // Each line is cut behind its first space, where the time stamp ends. Without a space the
    // position npos + 1 wraps to 0, and the line is kept whole.
    for (const auto& line : h.desk.journal.lines)
        lines.push_back(line.substr(line.find(' ') + 1));
    // Emptied, so that the next call returns only what has happened since.
    h.desk.journal.lines.clear();
    return lines;
}

DeckEntry appEntry(uint8_t slot, const std::string& name) {
    return DeckEntry{slot, HubHarness::appPath(name), HubHarness::appID(name), std::nullopt};
}

// A press names a slot and the generation of the surface it was made on. It is carried out only if
// that generation is the current one; otherwise the slot may have come to hold something else
// while the press was under way.
TEST_F(SessionFixture, DeckAndTrackpadDockPressesAreCarriedOutOnlyForTheSurfaceThePhoneShows) {
    for (const char* name : {"Mail", "Files", "Term"})
        h.install(name);
    auto& hub = started();
    auto b = tablet();
    connect(*b);
    // The binding belongs to Mail alone. A tap on its key has to give the media key instead of
    // opening the app, while Files keeps the ordinary tap.
    DeckGestureBindings gestures;
    gestures.perApp[UnicodeText(HubHarness::appID("Mail"))].tap =
        DeckExitAction::mediaKey(DeckMediaKey::playPause);
    hub.setDeckGestures(gestures);
    const DeckEntry lock = DeckEntry::actionKey(0, DeckOperation{DeckOperation::Kind::lockScreen});
    // Fills slots 0 to 2 of a single page, so that slot 9 in the table below is an empty one.
    hub.setDeckLayout(DeckLayout(DeckSource::custom, {lock, appEntry(1, "Mail"), appEntry(2, "Files")}, 1));
    RailLayout rail;
    rail.source = RailSource::custom;
    rail.entries = {appEntry(0, "Term")};
    hub.setRailLayout(rail);
    // The deck's layout is handed over once it has rested.
    steps(500ms);
    // Read only after the layouts have been handed over. A generation noted earlier would be out
    // of date, and every press in the table would be dropped as stale.
    const uint32_t deck = hub.surfaces().dockPublisher()->generation();
    const uint32_t dock = hub.surfaces().railPublisher()->generation();
    // Makes sure the slots hold what the table assumes, so that a wrong layout fails here and not
    // as a puzzling press.
    ASSERT_EQ(hub.surfaces().dockPublisher()->bundleID(1), HubHarness::appID("Mail"));
    ASSERT_EQ(hub.surfaces().railPublisher()->url(0), HubHarness::appPath("Term"));

    using Kind = DockPressMessage::Kind;
    // The action key is the only row that refreshes the deck. A long press on it does nothing, as
    // it has no windows to show.
    const std::vector<PressCase> cases{
        {"stale deck generation", DockPressMessage{0, deck - 1, Kind::activate}, {}, 0},
        {"action key tapped", DockPressMessage{0, deck, Kind::activate}, {"lock"}, 1},
        {"action key long-pressed", DockPressMessage{0, deck, Kind::expose}, {}, 0},
        {"app key with a tap binding", DockPressMessage{1, deck, Kind::activate}, {"media key 16"}, 0},
        {"app key tapped", DockPressMessage{2, deck, Kind::activate}, {"open /apps/Files.desktop"}, 0},
        {"app key flicked", DockPressMessage{2, deck, Kind::flickUp}, {}, 0},
        {"empty slot", DockPressMessage{9, deck, Kind::activate}, {}, 0},
        {"trackpad dock key", RailPressMessage{0, dock}, {"open /apps/Term.desktop"}, 0},
        {"trackpad dock, stale", RailPressMessage{0, dock - 1}, {}, 0},
        {"trackpad dock, empty slot", RailPressMessage{3, dock}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Drops what an earlier case may have left, so each case is compared with its own effects
        // only.
        takeDeskLines(h);
        // Every refresh of the deck sends its running marks.
        const auto marks = b->receivedOf(MessageType::dockRunning).size();
        b->post(h.vt.io, c.press);
        h.run();
        EXPECT_EQ(takeDeskLines(h), c.performed);
        // Compared as a difference, because the deck has been sent and refreshed before this
        // press.
        EXPECT_EQ(b->receivedOf(MessageType::dockRunning).size() - marks, size_t(c.refreshes));
    }

    // A long press opens the app and shows its windows 0.22 s later.
    b->post(h.vt.io, DockPressMessage{2, deck, Kind::expose});
    h.run();
    EXPECT_EQ(takeDeskLines(h), std::vector<std::string>{"open /apps/Files.desktop"});
    // Lets the 0.22 s run out, so that the second half of the long press also takes place while
    // the session is alive.
    steps(250ms);
}

TEST_F(SessionFixture, SlidersPageRequestsAndStripPressesReachTheHub) {
    // In front: an app of the strip's table, whose first control is pressed.
    const auto& [app, entries] = *ContextStripPublisher::entriesByApp().begin();
    // The table itself supplies the control and its key, so the test goes on holding when entries
    // are added to it or reordered.
    const uint16_t offered = entries.front().descriptor.identifier;
    const uint16_t offeredKey = entries.front().keystroke.keyCode;
    ASSERT_FALSE(app.empty());
    // The app is in front before the hub starts, so its strip is the one on offer when the presses
    // come.
    h.workspace->frontmost = test::FakeWorkspace::app(app);
    auto& hub = started();
    auto b = tablet();
    connect(*b);
    const auto pages = b->receivedOf(MessageType::dockDeck).size();
    b->post(h.vt.io, SliderSetMessage{SliderSetMessage::Kind::volume, 0.25f});
    b->post(h.vt.io, DeckRequestMessage{0});
    h.run();
    ASSERT_EQ(h.sliders->applied.size(), 1u);
    // A quarter has an exact float value, so the comparison needs no tolerance after the trip over
    // the wire.
    EXPECT_EQ(h.sliders->applied[0].value, 0.25f);
    EXPECT_EQ(b->receivedOf(MessageType::dockDeck).size(), pages + 1);
    // A page the one-page deck no longer has (the user removed the page the phone shows) is answered with
    // the last page, which the phone reads, and the session goes on.
    b->post(h.vt.io, DeckRequestMessage{3});
    h.run();
    const auto answers = b->receivedOf(MessageType::dockDeck);
    ASSERT_EQ(answers.size(), pages + 2);
    // The request names page 3 of a deck whose only page is 0. It is brought down to that page and
    // not ignored, since the phone would otherwise wait for an answer.
    EXPECT_EQ(std::get<DockDeckMessage>(answers.back().payload).page, 0);
    EXPECT_FALSE(b->linkEnded);
    EXPECT_NE(hub.activeSession(), nullptr);

    // A strip press is acknowledged as done at once; its key stroke is posted only when the app offers it.
    uint16_t unoffered = 0;
    // Looks for an identifier that this app doesn't offer. The last one found is kept, and the 0
    // from above stands for none, which the next check rules out.
    for (uint16_t control : {10, 11, 12, 13, 14, 20, 21, 22, 30, 31})
        if (std::none_of(entries.begin(), entries.end(),
                         [&](const auto& e) { return e.descriptor.identifier == control; }))
            unoffered = control;
    ASSERT_NE(unoffered, 0);
    // The two presses carry different idempotency keys, so the second is a press of its own and no
    // repeat of the first.
    b->post(h.vt.io, DeckAction{offered, IdempotencyKey{1, 1}});
    b->post(h.vt.io, DeckAction{unoffered, IdempotencyKey{1, 2}});
    h.run();
    const auto acks = b->receivedOf(MessageType::deckActionAck);
    // Both are acknowledged as succeeded, though only the first has an effect: the two key events
    // below are the press and the release of a single stroke.
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_TRUE(std::get<DeckActionAck>(acks[0].payload).succeeded);
    EXPECT_TRUE(std::get<DeckActionAck>(acks[1].payload).succeeded);
    const auto keys = h.poster->injector->eventsOf<KeyEvent>();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].keyCode, offeredKey);
    EXPECT_TRUE(keys[0].keyDown);
    EXPECT_FALSE(keys[1].keyDown);
}

// The phone may ask for deck pages as often as it likes: each is answered, but the line an answer logs comes
// once in a while; when the burst stops, the interval's end says how many were left out, apart from the first
// line's content, which a newer deck sent meanwhile has outdated.
TEST_F(SessionFixture, EveryDeckPageRequestIsAnsweredButItsLinesAreRateLimited) {
    auto& hub = started();
    auto b = tablet();
    connect(*b);
    const auto pages = b->receivedOf(MessageType::dockDeck).size();
    // Empties the whole log with each call and keeps the deck's lines. One call therefore reports
    // only what came after the one before.
    const auto deckLines = [&] {
        std::vector<std::string> found;
        for (auto& line : h.newLogTexts())
            if (line.find("deck: generation ") != std::string::npos) found.push_back(line);
        return found;
    };
    auto written = deckLines();
    // All 50 are posted before anything runs, so they reach the hub as one burst within a single
    // interval.
    for (int i = 0; i < 50; ++i)
        b->post(h.vt.io, DeckRequestMessage{0});
    h.run();
    EXPECT_EQ(b->receivedOf(MessageType::dockDeck).size(), pages + 50);
    const auto burst = deckLines();
    // None at all is right as well: the line from connecting may already have opened the interval.
    EXPECT_LE(burst.size(), 1u);
    written.insert(written.end(), burst.begin(), burst.end());
    ASSERT_FALSE(written.empty());
    // The line let through last opened the interval that holds the others back.
    const std::string opening = written.back();
    // Changes the deck within the interval. Its line would be news, yet it is held back like the
    // others, and this is why the closing line may not repeat the old content as current.
    hub.setDeckLayout(DeckLayout(DeckSource::custom, {appEntry(0, "Mail")}, 1));
    h.run();
    EXPECT_EQ(deckLines().size(), 0u) << "the new deck's line is held back too";

    // Long enough for the interval to end, and still short of the 12 s of silence after which the
    // session itself would be ended.
    steps(10s);
    const auto closing = deckLines();
    ASSERT_EQ(closing.size(), 1u);
    // "50 more like “deck: generation 2, 0 app(s)” not logged", not the generation-2 line again as if it
    // held.
    EXPECT_TRUE(closing[0].ends_with(" more like \u201c" + opening + "\u201d not logged")) << closing[0];
    EXPECT_FALSE(closing[0].starts_with("deck: ")) << closing[0];

    // Said already: the next answer's line has nothing to add.
    b->post(h.vt.io, DeckRequestMessage{0});
    h.run();
    const auto later = deckLines();
    // After the closing line the limit starts afresh, so a single request is logged at once,
    // without a remainder from the burst.
    ASSERT_EQ(later.size(), 1u);
    EXPECT_FALSE(later[0].ends_with(" not logged)")) << later[0];
}

TEST_F(SessionFixture, ARequestThatAnEndedSessionStillDeliversIsDropped) {
    auto& hub = started();
    auto b = tablet();
    connect(*b);
    // Noted while the session runs. The forget moves the hub on, and this number then marks the
    // requests below as late.
    const int64_t ended = hub.sessionGeneration();
    hub.forget(HubHarness::peer(2, "Tablet"));
    h.run();
    // The revoked phone's slider move, still in flight on the pump's thread.
    hub.handleSliderSet(SliderSetMessage{SliderSetMessage::Kind::volume, 1.0f}, ended);
    // The strip answer stays immediate.
    EXPECT_TRUE(hub.handleStripPress(3, ended));
    // A slider move is passed on to the hub's executor, so only after this run would a wrongly
    // accepted one show up in `applied`.
    h.run();
    EXPECT_TRUE(h.sliders->applied.empty());
    EXPECT_EQ(hub.activeSession(), nullptr);
}

// ---- Watchdogs reach the hub

TEST_F(SessionFixture, ASilentPhonesSessionEndsAfterTwelveSecondsAndAForgottenPhonesWithinASecond) {
    {
        auto& hub = started();
        auto b = tablet();
        connect(*b);
        h.newLogTexts();
        // Half a second over the limit of 12 s, which leaves the loop with its 250 ms turns time
        // to notice the silence.
        steps(12500ms);
        const auto lines = h.newLogTexts();
        EXPECT_TRUE(inOrder(
            lines, {"session: silent 12s - ending session", "session ended: the session's pump finished"}))
            << ::testing::PrintToString(lines);
        EXPECT_EQ(hub.activeSession(), nullptr);
        // The phone must see its link end too, so that it can dial again instead of waiting on a
        // dead session.
        EXPECT_TRUE(b->linkEnded);
    }
}

TEST_F(SessionFixture, APhoneNoLongerInTheStoreLosesItsSessionWithinASecond) {
    auto& hub = started();
    auto b = tablet();
    connect(*b);
    h.newLogTexts();
    // Gone from the store behind the hub's back (another process, a keychain reset).
    h.store->forget(kTabletID);
    // Five rounds of 250 ms make 1.25 s, enough for a check that comes every second. The
    // heartbeats rule out silence as the reason for the end.
    for (int i = 0; i < 5; ++i) {
        b->post(h.vt.io, Heartbeat{});
        steps(250ms);
    }
    const auto lines = h.newLogTexts();
    EXPECT_EQ(countOf(lines, "peer no longer trusted - ending session"), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(hub.activeSession(), nullptr);
}

// ---- Bluetooth LE

struct BluetoothFixture : SessionFixture {
    // Runs after the base constructor and before any started(), so the hub finds both the acceptor
    // and the preference when it decides whether to serve Bluetooth. The preference is stored as a
    // plain integer.
    BluetoothFixture() {
        h.bluetoothAcceptor = std::make_shared<test::SealingAcceptor>(h.vt.clock);
        h.defaults->set("com.velto.mac.linkPreference", int(uint8_t(LinkPreference::bluetooth)));
    }
    // The index is checked: without a started hub that serves Bluetooth this throws, instead of
    // handing out a server that doesn't exist.
    std::shared_ptr<test::FakeBluetoothServer> server() { return h.bluetooth->servers.at(0); }

    // The phone's side: seals the raw link, then runs the handshake over the sealed link.
    void dialSealed(SimulatedPhone& phone, SymmetricKey sealingKey) {
        // The hub has its end before the dial begins, and one run then takes both sides through
        // the sealing. The phone's ID goes along with the dial, which tells the hub whose key to
        // use.
        auto raw = LoopbackTransport::makePair();
        server()->links.push(raw.b);
        auto sealed = test::spawnProbe(h.vt.io, EncryptedTransport::dial(raw.a, sealingKey, phone.id));
        h.run();
        // A failed assertion leaves only this helper and not the test that called it, so the phone
        // is then never started and the checks in the test fail as well.
        ASSERT_TRUE(sealed->value) << "the sealing failed";
        sealedPhoneLinks.push_back(*sealed->value);
        bridge(phone, *sealed->value);
    }
    // Runs the phone's hello and enrolment over `sealed` instead of its loopback link.
    void bridge(SimulatedPhone& phone, std::shared_ptr<Transport> sealed) {
        // Forward both ways between the phone's loopback end and the sealed link.
        auto forward = [](std::shared_ptr<Transport> from,
                          std::shared_ptr<Transport> to) -> asio::awaitable<void> {
            // Passes datagrams on until one side throws. The abort then carries the end over to
            // the other link; it stands behind the handler because a coroutine cannot await inside
            // one.
            try {
                for (;;)
                    co_await to->sendDatagram(co_await from->receive());
            } catch (...) {
            }
            co_await to->abort();
        };
        // The phone's hubEnd would normally go to the listener. Here the test holds it and joins
        // it to the sealed link, so the simulated phone needs to know nothing of Bluetooth. Both
        // directions run before the phone sends its hello.
        asio::co_spawn(h.vt.io, forward(phone.hubEnd, sealed), asio::detached);
        asio::co_spawn(h.vt.io, forward(sealed, phone.hubEnd), asio::detached);
        phone.start(h.vt.io);
        h.run();
    }
    // Keeps the sealed links for as long as the fixture lives, beyond the forwarding that uses
    // them.
    std::vector<std::shared_ptr<Transport>> sealedPhoneLinks;
};

TEST_F(BluetoothFixture, APairedPhoneIsSealedWithItsOwnKeyAndAdmitted) {
    auto& hub = started();
    ASSERT_TRUE(hub.bleServer());
    auto b = tablet();
    // Both sides seal with the key from the earlier pairing. The ordinary handshake still follows
    // over the sealed link, and only that admits the phone.
    dialSealed(*b, *b->key);
    EXPECT_EQ(b->outcome, SimulatedPhone::Outcome::resumed);
    EXPECT_EQ(hub.activePeerID(), kTabletID);
    EXPECT_EQ(countOf(h.logTexts(), "bluetooth: peer connected - sealing the link"), 1);
    // A Bluetooth path names no interface: never a direct cable.
    ASSERT_TRUE(hub.linkPath());
    // The path has to be stored as Bluetooth. With no interface named, nothing in it may be taken
    // for a cable between the two devices.
    EXPECT_EQ(hub.linkPath()->medium, LinkMedium::bluetooth);
    EXPECT_FALSE(hub.macSawDirectLink());
}

TEST_F(BluetoothFixture, AnUnpairedPhoneIsSealedWithThePairingKeyAndPairsInAnOpenWindow) {
    auto& hub = started();
    auto a = aliceWithTheCode();
    // The phone has no key of its own yet. Both sides derive one from the code's secret and the
    // hub's ID, so sealing already works for whoever has read the code.
    const auto pairingKey = PairingKeys::derivePSK(*a->secret, hub.deviceID(), IdempotencyKey::zero());
    dialSealed(*a, pairingKey);
    // After the sealing, the enrolment runs as on any other link and gives the phone its own key.
    EXPECT_EQ(a->outcome, SimulatedPhone::Outcome::paired);
    EXPECT_EQ(hub.activePeerID(), kAliceID);
}

TEST_F(BluetoothFixture, AGarbledOrSilentLinkFailsToSealAndTheNextOneIsStillServed) {
    auto& hub = started();
    h.newLogTexts();
    auto garbled = LoopbackTransport::makePair();
    server()->links.push(garbled.b);
    // Sent where the first message of the sealing is expected. It cannot be read as one and has to
    // end this link at once, without waiting for the time limit.
    test::spawnProbe(h.vt.io, garbled.a->sendDatagram(Datagram(Channel::reliable, {0x50, 1, 2, 3})));
    h.run();
    auto silent = LoopbackTransport::makePair();
    server()->links.push(silent.b);
    h.run();
    // The second link sends nothing and is given up after 8 s, the same limit as for a silent
    // handshake.
    h.vt.advanceInSteps(8s, 100ms);
    h.run();
    auto lines = h.newLogTexts();
    EXPECT_TRUE(inOrder(lines, {"bluetooth: peer connected - sealing the link",
                                "bluetooth: a link failed to prove itself - handshakeGarbled",
                                "bluetooth: peer connected - sealing the link",
                                "bluetooth: a link failed to prove itself - timedOut"}))
        << ::testing::PrintToString(lines);
    auto b = tablet();
    // Neither failure may stop the server from accepting: the third link is sealed and served in
    // the ordinary way.
    dialSealed(*b, *b->key);
    EXPECT_EQ(hub.activePeerID(), kTabletID);
}

TEST_F(BluetoothFixture, APhoneWithAnotherKeyIsSealedButNeverAdmitted) {
    auto& hub = started();
    // The hub seals with the stored key; the phone cannot open the confirmation and falls silent.
    auto raw = LoopbackTransport::makePair();
    server()->links.push(raw.b);
    // Only has to differ from the tablet's stored key. The dial below still names the tablet's ID,
    // so the hub picks the stored key and the two sides don't match.
    const auto wrong = SymmetricKey(std::vector<uint8_t>(32, 0x77));
    auto dial = test::spawnProbe(h.vt.io, EncryptedTransport::dial(raw.a, wrong, kTabletID));
    h.run();
    EXPECT_TRUE(dial->finished && dial->error);
    // Past the 8 s for which the hub waits for a hello. None can come, because the phone gave up
    // when it couldn't open the confirmation.
    h.vt.advanceInSteps(9s, 100ms);
    h.run();
    const auto lines = h.logTexts();
    // From the hub's side the sealing went through, so the end is reported by the admission and
    // not as a failure to seal.
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("bluetooth: a link failed to prove itself");
    }));
    EXPECT_EQ(countOf(lines, "admission ended: the link died before it proved anything"), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(hub.activeSession(), nullptr);
}

} // namespace
} // namespace velto

// ---- The same road with real threads: the hub on its own thread, the pumps on a pool, the phones on a third

namespace velto {
namespace {

// Runs the hub with real clocks and real threads, to exercise the hand-over between them that the
// virtual clock cannot show. The hub belongs to mainThread: everything a test reads from it or
// calls on it goes through onMain().
struct VeltoServerThreadedTest : ::testing::Test {
    VeltoServerThreadedTest() {
        // Built here and not at its declaration, because the fake listeners have to work on the
        // hub's own executor.
        listeners = std::make_shared<test::FakeListenerFactory>(mainIO.get_executor());
        store->remember(HubHarness::peer(2, "Tablet"));
        VeltoServer::Ports p;
        p.mainExecutor = mainIO.get_executor();
        p.networkExecutor = network.get_executor();
        p.store = store;
        p.defaults = std::make_shared<test::InMemoryUserDefaults>();
        p.makeListener = listeners->function();
        p.poster = poster;
        p.hostName = std::make_shared<test::FakeHostName>();
        p.interfaces = std::make_shared<test::FakeNetworkInterfaces>();
        p.logSink = std::make_shared<test::CapturingLogSink>();
        p.sleepClock = std::make_shared<MonotonicClock>();
        p.timestamps = std::make_shared<SystemTimestampSource>();
        p.timeOfDay = [] { return std::string("12:00:00.000"); };
        // The hub is created before any thread runs, so nothing can reach it half built. From the
        // next line on it may be touched only on mainThread.
        hub = VeltoServer::create(std::move(p));
        mainThread = std::thread([this] { mainIO.run(); });
        phoneThread = std::thread([this] { phoneIO.run(); });
    }
    ~VeltoServerThreadedTest() override {
        // Stop and release both happen on the hub's own thread, as separate tasks, while all
        // executors are still running. Only then are the contexts stopped and the threads joined;
        // a std::thread that is still joinable when destroyed would end the program. The pool is
        // joined last and finishes what it still holds.
        onMain([this] { hub->stop(); });
        onMain([this] { hub.reset(); });
        mainWork.reset();
        phoneWork.reset();
        mainIO.stop();
        phoneIO.stop();
        mainThread.join();
        phoneThread.join();
        network.join();
    }

    // Runs `f` on the hub's thread and waits for it.
    template <typename F> auto onMain(F f) -> decltype(f()) {
        // The caller blocks on the future, so the task can live on its stack and be posted by
        // reference. It must not be called from mainThread, which would then wait for itself. An
        // exception from `f` comes out of get() in the caller.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(mainIO, [&task] { task(); });
        return result.get();
    }
    // Polls the hub on its thread until `condition` holds, for at most five seconds.
    template <typename F> bool eventually(F condition) {
        // 500 tries with 10 ms between them. The sleep is on the test's thread, so the hub goes on
        // working between two looks.
        for (int i = 0; i < 500; ++i) {
            if (onMain(condition)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool logged(std::string_view text) {
        // The text is copied into the condition, since that runs on another thread. The end of the
        // line is compared because a time stamp stands in front.
        return eventually([this, text = std::string(text)] {
            return std::any_of(hub->log().begin(), hub->log().end(),
                               [&](const std::string& line) { return line.ends_with(text); });
        });
    }
    void connect(const std::shared_ptr<SimulatedPhone>& phone) {
        // The link is pushed on the hub's thread, where the listener lives, and onMain() waits for
        // it. The phone starts only afterwards, on its own thread.
        onMain([this, phone] { listeners->last()->links.push(phone->hubEnd); });
        phone->start(phoneIO);
    }

    // The contexts come first, because the guards below are made from their executors and the
    // threads run them.
    asio::io_context mainIO;
    asio::io_context phoneIO;
    // Keeps run() from returning while there is nothing to do; without it the thread could end
    // before the first task is posted.
    asio::executor_work_guard<asio::io_context::executor_type> mainWork{mainIO.get_executor()};
    asio::executor_work_guard<asio::io_context::executor_type> phoneWork{phoneIO.get_executor()};
    asio::thread_pool network{2};
    std::shared_ptr<test::FakeListenerFactory> listeners;
    std::shared_ptr<InMemoryTrustStore> store = std::make_shared<InMemoryTrustStore>();
    std::shared_ptr<test::RecordingPointerPosting> poster = std::make_shared<test::RecordingPointerPosting>();
    std::shared_ptr<VeltoServer> hub;
    std::thread mainThread;
    std::thread phoneThread;
};

TEST_F(VeltoServerThreadedTest, PairingStreamingAndSupersessionAcrossThreads) {
    onMain([this] { hub->start(); });
    // start() may finish its work after it has returned, so the test waits until there is a
    // listener and the status says that it listens.
    ASSERT_TRUE(eventually(
        [this] { return hub->listener() != nullptr && hub->status().is<VeltoServer::Status::Listening>(); }));
    onMain([this] { hub->beginPairing(); });
    // The ID is read on the hub's thread before the phone is built, as the phone's own thread may
    // not ask the hub.
    auto a = std::make_shared<SimulatedPhone>(kAliceID, "Alice's phone",
                                              onMain([this] { return hub->deviceID(); }));
    a->secret = onMain([this] { return *hub->pairingSecret(); });
    connect(a);
    ASSERT_TRUE(eventually([this] { return hub->activePeerID() == kAliceID; }));

    // Pointer frames and heartbeats from the phone's thread while the hub's pump runs on the pool.
    for (uint32_t i = 0; i < 20; ++i) {
        // Both kinds are mixed, so that packets for the pointer and for the session cross from the
        // phone's thread to the pool together. A heartbeat is posted first, which is why the line
        // below names it as the first packet.
        a->post(phoneIO, Heartbeat{i});
        a->post(phoneIO, PointerFrame{});
    }
    EXPECT_TRUE(logged("session: first packet (heartbeat)"));

    auto b = std::make_shared<SimulatedPhone>(kTabletID, "Tablet", a->mac);
    b->key = HubHarness::peer(2, "Tablet").key();
    connect(b);
    EXPECT_TRUE(eventually([this] { return hub->activePeerID() == kTabletID; }));
    // The old session may finish at any time after the tablet has taken over, on another thread,
    // so its line is waited for and not expected at once.
    EXPECT_TRUE(logged("a superseded session finished unwinding"));

    b->post(phoneIO, Goodbye{});
    // Alice's pairing changed the keys, but her session was superseded and not simply over. The
    // reload has waited through the tablet's session, and the goodbye finally sets it off.
    EXPECT_TRUE(logged("the session has ended - reloading the paired phones' keys, which changed meanwhile"));
    // The restart takes the old listener down before the new one is up, so both conditions are
    // asked for in one look at the hub.
    EXPECT_TRUE(eventually([this] { return hub->activeSession() == nullptr && hub->listener() != nullptr; }));
}

} // namespace
} // namespace velto
