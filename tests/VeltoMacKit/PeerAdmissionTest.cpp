// Admission on its own: the key a link came in under, the hello's wire version, the handshake's time limit,
// the enrolment's answers (pairing, admitting, refusing) and what the hub is told, against a recording
// stand-in for the hub that runs the real listener machine and holds a real pairing window.

#include "VeltoMacKit/hub/PeerAdmission.h"

#include "VeltoCore/link/NegotiatedTransport.h"
#include "VeltoCore/runtime/Quietly.h"
#include "VeltoCore/wire/PacketCodec.h"
#include "VeltoMacKit/hub/PairingWindow.h"
#include "net/ControlChannel.h"
#include "net/SocketTransport.h"
#include "net/StreamChannel.h"
#include "security/InMemoryTrustStore.h"
#include "security/PairingKeys.h"
#include "security/TrustStoreError.h"
#include "tests/support/PairingWindowHub.h"
#include "tests/support/RecordingHubPart.h"
#include "tests/support/RecordingTransport.h"
#include "tests/support/SimulatedPhone.h"
#include "tests/support/VirtualTime.h"
#include "tests/support/WrappedLinks.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::SimulatedPhone;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using E = ListenerEvent;

const IdempotencyKey kMac{0x3ac, 1};
const PairedPeer kPixel{IdempotencyKey{7, 7}, "Pixel", SecretBytes(32, 7)};
const IdempotencyKey kAlice{0xa11ce, 2};
const Hello kPixelHello{10, kPixel.deviceID, "Pixel", Size2{390, 844}, IdempotencyKey{9, 9}};

Datagram datagramOf(Payload payload) {
    return Datagram(Packet{1, 1, std::move(payload)}, 10);
}

// The paired phones in memory; a save, a removal or a look-up can be made to fail as a locked or silent
// keychain does, and something can happen right after a save (the phone leaving).
struct Store final : TrustStore {
    Lookup<PairedPeer> peer(const IdempotencyKey& id) override {
        // A keyring that does not answer until the test lets it.
        if (stalled) {
            ++stalledLookUps;
            stalled->wait();
        }
        if (cannotTell) return Lookup<PairedPeer>::unknown(*cannotTell);
        return inner.peer(id);
    }
    std::vector<PairedPeer> allPeers() override { return inner.allPeers(); }
    Lookup<PairedPeer> remember(const PairedPeer& peer) override {
        if (failSaves) failSaves();
        auto earlier = inner.remember(peer);
        if (afterSave) afterSave();
        return earlier;
    }
    void forget(const IdempotencyKey& id) override {
        if (failForgets) throw *failForgets;
        inner.forget(id);
    }
    void forgetEverything() override { inner.forgetEverything(); }
    InMemoryTrustStore inner;
    std::function<void()> failSaves;
    std::optional<TrustStoreError> failForgets;
    std::optional<CannotTell> cannotTell;
    std::function<void()> afterSave;
    std::optional<std::shared_future<void>> stalled;
    std::atomic<int> stalledLookUps{0};
};

// The hub as admission sees it: the real listener machine answers its events, and its effect of dropping the
// link proving itself is carried out as the hub does.
struct FakeHub final : test::RecordingHubPart<PeerAdmission::Context> {
    ListenerState state() const override { return machine.state; }
    bool send(ListenerEvent event, std::string_view) override {
        events.push_back(event);
        if (refused.contains(event)) return false;
        auto outcome = machine.handle(event);
        if (!outcome) return false;
        if (std::ranges::count(outcome->effects, ListenerEffect::dropLink) > 0) admission->dropLink();
        return true;
    }
    void setFailure(std::optional<HubFailure> failure) override { failures.push_back(std::move(failure)); }
    PairingWindow& pairing() override { return *window; }
    void pairingDidNotComplete(const std::string& phoneName,
                               const std::optional<PendingTakeBack>& stayed) override {
        calls.push_back("did not complete " + phoneName);
        this->stayed = stayed;
    }
    void undoLater(const PendingTakeBack& undo) override { undone = undo; }
    void reloadPairedDevices() override { calls.push_back("reload paired devices"); }
    void healthLines() override { calls.push_back("health lines"); }
    void storeLinkPath(const LinkPath& path) override { paths.push_back(path); }
    void setConnectedPeerName(std::optional<std::string> name) override {
        calls.push_back("peer name " + name.value_or("none"));
    }
    asio::awaitable<void> runSession(std::shared_ptr<Transport> link, IdempotencyKey peer) override {
        sessions.push_back({std::move(link), peer});
        co_return;
    }

    std::optional<HubFailure::Doing> lastFailure() const {
        if (failures.empty() || !failures.back()) return std::nullopt;
        return failures.back()->doing;
    }

    struct Session {
        std::shared_ptr<Transport> link;
        IdempotencyKey peer;
    };
    ListenerMachine machine{ListenerState::listening};
    std::set<ListenerEvent> refused;
    PairingWindow* window = nullptr;
    PeerAdmission* admission = nullptr;
    std::vector<ListenerEvent> events;
    std::vector<std::optional<HubFailure>> failures;
    std::vector<std::string> calls;
    std::vector<LinkPath> paths;
    std::vector<Session> sessions;
    std::optional<PendingTakeBack> stayed;
    std::optional<PendingTakeBack> undone;
};

// Admission on virtual time with Pixel paired and a pending secret, as a started listener leaves them.
struct AdmissionRig {
    // With `known`, the phones as the hub knows them are kept apart from the keychain, as the hub keeps them:
    // the enrolment looks phones up there.
    // With `storeCalls`, the store's calls run there, as the hub's run on a thread of their own.
    explicit AdmissionRig(std::shared_ptr<TrustStore> known = nullptr, asio::any_io_executor storeCalls = {})
        : known(std::move(known))
        , storeCalls(std::move(storeCalls)) {
        store->inner.remember(kPixel);
        hub.window = &window;
        hub.admission = &admission;
        window.renewPendingSecret();
    }
    ~AdmissionRig() {
        // The sessions' links end as the hub's stop ends them, and with them the phones.
        for (const auto& session : hub.sessions)
            tasks().abortLater(session.link);
        admission.dropLink();
        vt.runUntilIdle();
        hub.anchor.reset();
        windowHub.anchor.reset();
        vt.runUntilIdle();
    }
    AdmissionRig(const AdmissionRig&) = delete;
    AdmissionRig& operator=(const AdmissionRig&) = delete;

    HubTasks tasks() { return HubTasks(vt.io.get_executor(), Logger(kMacSubsystem, "server")); }
    std::shared_ptr<test::Probe<void>> admit(std::shared_ptr<Transport> link) {
        return vt.probe(admission.admit(std::move(link)));
    }
    std::shared_ptr<SimulatedPhone> pixel() {
        auto phone = std::make_shared<SimulatedPhone>(kPixel.deviceID, "Pixel", kMac);
        phone->key = kPixel.key();
        return phone;
    }
    // Alice, who read the code of an open window off the screen.
    std::shared_ptr<SimulatedPhone> aliceWithTheCode() {
        window.begin();
        auto phone = std::make_shared<SimulatedPhone>(kAlice, "Alice", kMac);
        phone->secret = *window.secret();
        return phone;
    }
    // The phone says hello at `version` over the link admission is given (its own end unless `link` is set).
    std::shared_ptr<test::Probe<void>> connect(SimulatedPhone& phone, uint8_t version = 10,
                                               std::shared_ptr<Transport> link = nullptr) {
        auto probe = test::spawnProbe(vt.io, admission.admit(link ? link : phone.hubEnd));
        phone.start(vt.io, version);
        vt.runUntilIdle();
        return probe;
    }

    test::VirtualTime vt;
    std::shared_ptr<SleepClock> clock{std::shared_ptr<void>(), &vt.clock};
    std::shared_ptr<Store> store = std::make_shared<Store>();
    std::shared_ptr<TrustStore> known;
    asio::any_io_executor storeCalls;
    std::shared_ptr<ManualTimestampSource> timestamps =
        std::make_shared<ManualTimestampSource>(1'000'000'000);
    FakeHub hub;
    // What the pairing window needs of the hub: nothing that admission looks at.
    test::PairingWindowHub windowHub;
    PairingWindow window{windowHub, tasks(),
                         PairingWindow::Ports{known ? known : std::shared_ptr<TrustStore>(store),
                                              clock,
                                              timestamps,
                                              {"velto"},
                                              kMac,
                                              Size2{1920, 1080}}};
    PeerAdmission admission{hub, tasks(),
                            PeerAdmission::Ports{store, clock, timestamps,
                                                 std::make_shared<OutboundSequencer>(), kMac, storeCalls,
                                                 known}};
};

bool aborted(const test::RecordingTransport& link) {
    return std::ranges::count(link.events(), std::string("abort"), &test::RecordingTransport::Event::what) >
           0;
}

// ---- Admitting and pairing

TEST(PeerAdmissionTest, APairedPhoneIsAdmittedOnItsNegotiatedLinkAndTheOpenWindowCloses) {
    AdmissionRig r;
    r.window.begin();
    ASSERT_TRUE(r.window.code());
    auto phone = r.pixel();
    auto run = r.connect(*phone);

    EXPECT_EQ(phone->outcome, SimulatedPhone::Outcome::resumed);
    EXPECT_TRUE(run->succeeded());
    ASSERT_EQ(r.hub.sessions.size(), 1u);
    EXPECT_EQ(r.hub.sessions[0].peer, kPixel.deviceID);
    auto negotiated = std::dynamic_pointer_cast<NegotiatedTransport>(r.hub.sessions[0].link);
    ASSERT_TRUE(negotiated);
    EXPECT_EQ(negotiated->underlying(), phone->hubEnd);
    EXPECT_THAT(r.hub.events, ElementsAre(E::peerConnected, E::peerAdmitted));
    EXPECT_EQ(r.hub.machine.state, ListenerState::serving);
    // An earlier failure is cleared; nothing is saved for a phone that is already paired.
    ASSERT_EQ(r.hub.failures.size(), 1u);
    EXPECT_FALSE(r.hub.failures[0]);
    EXPECT_EQ(r.hub.calls, std::vector<std::string>{"peer name Pixel"});
    EXPECT_TRUE(r.hub.logged("admitted 00000000"));
    EXPECT_EQ(r.admission.link(), nullptr);
    EXPECT_FALSE(r.window.code());
    EXPECT_FALSE(r.window.enrolment().isPairing());
    EXPECT_FALSE(r.window.keysStale());
}

TEST(PeerAdmissionTest, ANewPhonePairsUnderTheWindowsCodeOrIsRefusedWhenThePairingCannotBeSaved) {
    struct Row {
        const char* label;
        std::function<void()> save;
        // The log line that says why; none: saved.
        std::optional<std::string> notSaved;
    };
    const Row rows[] = {
        {"saved", {}, std::nullopt},
        {"refused", [] { throw std::runtime_error("the keychain is locked"); },
         "PAIRING NOT SAVED: the keychain is locked"},
        // The keychain's own words come first, its status after them.
        {"refused with a reason",
         [] { throw TrustStoreError::writeFailed(-3, "the Login keyring is locked"); },
         "PAIRING NOT SAVED: the Login keyring is locked (writeFailed(status: -3))"},
        // The write landed but neither read back nor could be undone: it is taken back once it can be.
        {"not read back, and not undone",
         [] {
             throw TrustStoreError::writeNotReadableBack(
                 true, "the new key may still be kept - it is taken back once the paired phones can be read");
         },
         "PAIRING NOT SAVED: the new key may still be kept - it is taken back once the paired phones can be "
         "read"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        AdmissionRig r;
        r.store->failSaves = row.save;
        auto alice = r.aliceWithTheCode();
        auto run = r.connect(*alice);
        EXPECT_TRUE(run->succeeded());

        if (!row.notSaved) {
            EXPECT_EQ(alice->outcome, SimulatedPhone::Outcome::paired);
            ASSERT_TRUE(r.store->peer(kAlice).isFound());
            EXPECT_EQ(r.store->peer(kAlice)->displayName, "Alice");
            EXPECT_EQ(alice->key, r.store->peer(kAlice)->key());
            EXPECT_EQ(r.hub.calls,
                      (std::vector<std::string>{"reload paired devices", "health lines", "peer name Alice"}));
            EXPECT_TRUE(r.hub.logged("paired with Alice"));
            EXPECT_TRUE(r.window.keysStale());
            ASSERT_EQ(r.hub.sessions.size(), 1u);
            EXPECT_EQ(r.hub.sessions[0].peer, kAlice);
            EXPECT_THAT(r.hub.events, ElementsAre(E::peerConnected, E::peerAdmitted));
            EXPECT_FALSE(r.window.code());
        } else {
            EXPECT_TRUE(alice->linkEnded);
            EXPECT_TRUE(r.store->peer(kAlice).isAbsent());
            EXPECT_TRUE(r.hub.calls.empty());
            EXPECT_TRUE(r.hub.logged(*row.notSaved)) << testing::PrintToString(r.hub.lines);
            EXPECT_TRUE(r.hub.logged("admission ended: the pairing could not be saved"));
            EXPECT_EQ(r.hub.lastFailure(), HubFailure::Doing::savingAPairing);
            EXPECT_FALSE(r.window.keysStale());
            EXPECT_TRUE(r.hub.sessions.empty());
            EXPECT_THAT(r.hub.events, ElementsAre(E::peerConnected, E::admissionEnded));
            EXPECT_EQ(r.hub.machine.state, ListenerState::listening);
            ASSERT_EQ(r.hub.undone.has_value(), std::string(row.label) == "not read back, and not undone");
            if (r.hub.undone) {
                EXPECT_EQ(r.hub.undone->written.deviceID, kAlice);
                EXPECT_EQ(r.hub.undone->earlier, std::nullopt);
            }
        }
    }
}

TEST(PeerAdmissionTest, TheEnrolmentsRefusalClosesTheLinkAndEndsTheAdmissionWithoutAFailure) {
    struct Row {
        const char* label;
        bool windowOpen;
        bool wrongSecret;
        std::string refusal;
    };
    const Row rows[] = {
        {"unknown phone, no window", false, false, "refused: noPairingInProgress"},
        {"unknown phone, wrong code", true, true, "refused: incorrect"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        AdmissionRig r;
        std::shared_ptr<SimulatedPhone> alice;
        if (row.windowOpen) {
            alice = r.aliceWithTheCode();
        } else {
            alice = std::make_shared<SimulatedPhone>(kAlice, "Alice", kMac);
        }
        if (row.wrongSecret) alice->secret = PairingKeys::generateSecret();
        auto run = r.connect(*alice);

        EXPECT_TRUE(run->succeeded());
        EXPECT_TRUE(alice->linkEnded);
        EXPECT_TRUE(r.hub.logged(row.refusal));
        EXPECT_TRUE(r.hub.logged("admission ended: " + row.refusal));
        EXPECT_THAT(r.hub.events, ElementsAre(E::peerConnected, E::admissionEnded));
        EXPECT_EQ(r.hub.machine.state, ListenerState::listening);
        EXPECT_TRUE(r.hub.failures.empty());
        EXPECT_TRUE(r.hub.sessions.empty());
        EXPECT_TRUE(r.store->peer(kAlice).isAbsent());
        EXPECT_EQ(r.admission.link(), nullptr);
    }
}

// ---- The hello and the handshake's limits

TEST(PeerAdmissionTest, TheHelloPicksTheWireVersionOrTheTooOldPhoneIsRefused) {
    struct Row {
        uint8_t hello;
        ListenerState arrival;
        std::optional<uint8_t> negotiated; // none: refused
        bool failureShown;
    };
    const Row rows[] = {
        {7, ListenerState::listening, std::nullopt, true},
        // A live session's status stays in front of a refused newcomer.
        {7, ListenerState::serving, std::nullopt, false},
        {PeerAdmission::oldestWireVersion, ListenerState::listening, 8, false},
        {PeerAdmission::newestWireVersion, ListenerState::listening, 10, false},
        {12, ListenerState::serving, 10, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << int(row.hello) << " arriving in state " << int(row.arrival));
        AdmissionRig r;
        r.hub.machine.state = row.arrival;
        auto phone = r.pixel();
        auto run = r.connect(*phone, row.hello);
        EXPECT_TRUE(run->succeeded());

        if (row.negotiated) {
            EXPECT_TRUE(r.hub.logged(fmt::format("wire: negotiated version {}", *row.negotiated)));
            ASSERT_EQ(r.hub.sessions.size(), 1u);
            auto negotiated = std::dynamic_pointer_cast<NegotiatedTransport>(r.hub.sessions[0].link);
            ASSERT_TRUE(negotiated);
            EXPECT_EQ(negotiated->wireVersion(), *row.negotiated);
            EXPECT_EQ(phone->outcome, SimulatedPhone::Outcome::resumed);
        } else {
            EXPECT_TRUE(r.hub.logged("handshake ended: unsupportedVersion(7)"));
            EXPECT_TRUE(r.hub.logged("admission ended: the peer's wire version is unsupported"));
            EXPECT_TRUE(phone->linkEnded);
            EXPECT_TRUE(phone->received.empty());
            EXPECT_TRUE(r.hub.sessions.empty());
            EXPECT_EQ(r.hub.events.back(), E::admissionEnded);
            EXPECT_EQ(r.hub.machine.state, row.arrival);
            EXPECT_EQ(r.hub.lastFailure(),
                      row.failureShown ? std::optional(HubFailure::Doing::admittingAPeer) : std::nullopt);
        }
    }
}

TEST(PeerAdmissionTest, ALinkThatStallsEndsOrSpeaksBeforeHelloIsDroppedAndTheListenerGoesBackToListening) {
    struct Row {
        const char* label;
        std::function<void(test::RecordingTransport&)> peer;
        Duration silence; // how long the peer then says nothing more
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"silent",
         [](auto&) {},
         PeerAdmission::handshakePacketLimit,
         {"handshake ended: timedOut", "admission ended: the link died before it proved anything"}},
        {"silent after hello",
         [](auto& link) { link.inbound.push(datagramOf(kPixelHello)); },
         PeerAdmission::handshakePacketLimit,
         {"wire: negotiated version 10", "handshake ended: timedOut",
          "admission ended: the link died before it proved anything"}},
        {"ended",
         [](auto& link) { link.inbound.finish(); },
         0s,
         {"admission ended: the link died before it proved anything"}},
        {"speaks first",
         [](auto& link) { link.inbound.push(datagramOf(Heartbeat{})); },
         0s,
         {"handshake ended: the first packet was not hello", "admission ended: the peer spoke before hello"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        AdmissionRig r;
        auto link = std::make_shared<test::RecordingTransport>();
        auto run = r.admit(link);
        EXPECT_EQ(r.admission.link(), link);
        EXPECT_EQ(r.hub.machine.state, ListenerState::admitting);
        row.peer(*link);
        r.vt.runUntilIdle();
        if (row.silence > 0s) {
            // The limit is the whole of it, not a moment less.
            r.vt.clock.advance(row.silence - 1ms);
            EXPECT_FALSE(run->finished);
            r.vt.clock.advance(1ms);
        }
        EXPECT_TRUE(run->succeeded());
        for (const auto& line : row.lines)
            EXPECT_THAT(r.hub.lines, Contains(line));
        EXPECT_THAT(r.hub.events, ElementsAre(E::peerConnected, E::admissionEnded));
        EXPECT_EQ(r.hub.machine.state, ListenerState::listening);
        EXPECT_TRUE(r.hub.failures.empty());
        EXPECT_EQ(r.admission.link(), nullptr);
        EXPECT_TRUE(aborted(*link));
    }
}

TEST(PeerAdmissionTest, OneLinkProvesItselfAtATimeAndAnotherIsRefusedWithoutDisturbingIt) {
    AdmissionRig r;
    auto first = std::make_shared<test::RecordingTransport>();
    auto second = std::make_shared<test::RecordingTransport>();
    auto firstRun = r.admit(first);
    auto secondRun = r.admit(second);

    EXPECT_TRUE(secondRun->succeeded());
    EXPECT_TRUE(aborted(*second));
    EXPECT_TRUE(r.hub.logged("refused another link: one peer is already proving itself"));
    EXPECT_FALSE(firstRun->finished);
    EXPECT_FALSE(aborted(*first));
    EXPECT_EQ(r.admission.link(), first);
    EXPECT_EQ(r.hub.machine.state, ListenerState::admitting);
}

TEST(PeerAdmissionTest, WhatChangesWhileTheAcceptanceGoesOutKeepsTheSessionFromStarting) {
    struct Row {
        const char* label;
        std::function<void(AdmissionRig&, std::shared_ptr<Transport> newer)> meanwhile;
        std::string reason;
        bool admissionEndedSent;
    };
    const Row rows[] = {
        // The hub dropped the link and holds a newer admission's: that one is left alone.
        {"dropped",
         [](AdmissionRig& r, std::shared_ptr<Transport> newer) {
             r.admission.dropLink();
             r.admission.hold(std::move(newer));
         },
         "the link was dropped before it was admitted", false},
        {"forgotten", [](AdmissionRig& r, auto) { r.store->forget(kPixel.deviceID); },
         "refused: the phone is no longer paired", true},
        {"forgotten and paired again under a new key",
         [](AdmissionRig& r, auto) {
             r.store->remember(PairedPeer{kPixel.deviceID, "Pixel", SecretBytes(32, 8)});
         },
         "refused: the phone is no longer paired", true},
        {"admission refused by the hub", [](AdmissionRig& r, auto) { r.hub.refused.insert(E::peerAdmitted); },
         "the link was dropped before it was admitted", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        AdmissionRig r;
        auto newer = std::make_shared<test::RecordingTransport>();
        auto phone = r.pixel();
        auto link = std::make_shared<test::OnAcceptanceLink>(phone->hubEnd, [&] { row.meanwhile(r, newer); });
        auto run = r.connect(*phone, 10, link);

        EXPECT_TRUE(run->succeeded());
        EXPECT_TRUE(r.hub.sessions.empty());
        EXPECT_TRUE(phone->linkEnded);
        EXPECT_TRUE(r.hub.logged("admission ended: " + row.reason));
        EXPECT_EQ(std::ranges::count(r.hub.events, E::admissionEnded), int(row.admissionEndedSent));
        EXPECT_EQ(r.hub.lastFailure(), std::nullopt);
        if (std::string(row.label) == "dropped") {
            EXPECT_EQ(r.admission.link(), newer);
            EXPECT_FALSE(aborted(*newer));
        } else {
            EXPECT_EQ(r.admission.link(), nullptr);
        }
    }
}

TEST(PeerAdmissionTest, ALinkDroppedAsItsHelloArrivesEndsOnlyItselfAndLeavesTheNewerLinkHeld) {
    AdmissionRig r;
    auto link = std::make_shared<test::RecordingTransport>();
    auto newer = std::make_shared<test::RecordingTransport>();
    auto run = r.admit(link);
    link->inbound.push(datagramOf(kPixelHello));
    r.admission.dropLink();
    r.admission.hold(newer);
    r.vt.runUntilIdle();

    EXPECT_TRUE(run->succeeded());
    EXPECT_TRUE(aborted(*link));
    EXPECT_EQ(r.admission.link(), newer);
    EXPECT_FALSE(aborted(*newer));
    EXPECT_THAT(r.hub.events, ElementsAre(E::peerConnected));
    EXPECT_TRUE(r.hub.sessions.empty());
}

// ---- The link's key and path

TEST(PeerAdmissionTest, TheLinksPathIsLoggedAndStoredUnlessASessionIsLive) {
    const LinkPath path{LinkMedium::wifi, "wlan0"};
    for (auto arrival : {ListenerState::listening, ListenerState::serving}) {
        SCOPED_TRACE(int(arrival));
        AdmissionRig r;
        r.hub.machine.state = arrival;
        r.admit(std::make_shared<test::PathLink>(std::make_shared<test::RecordingTransport>(), path));
        EXPECT_TRUE(r.hub.logged("link: this computer is on " + path.summary()));
        EXPECT_EQ(r.hub.paths,
                  arrival == ListenerState::serving ? std::vector<LinkPath>{} : std::vector<LinkPath>{path});
    }
}

// The accepting end of a real link on 127.0.0.1 whose control channel was secured under `key`, on `net`
// (which outlives the admission that aborts it). Only the key's identity matters to admission, so the stream
// lane is a plain one and the link's pumps never start: nothing arrives on it.
struct SocketLink {
    SocketLink(asio::io_context& net, const LinkKey& key)
        : net(net) {
        const asio::ip::address host = asio::ip::make_address("127.0.0.1");
        auto parameters = TLSParameters::control(key, false);
        listener = ControlListener::make(net.get_executor(), {host, 0}, parameters);
        listener->start([this](auto connection) { accepted = std::move(connection); });
        auto dialled = asio::co_spawn(
            net, ControlConnection::dial(net.get_executor(), {host, listener->port()}, parameters, 5s),
            asio::use_future);
        streamListener = StreamListener::make(net.get_executor(), {host, 0}, ChannelParameters::plainUdp());
        auto stream =
            asio::co_spawn(net,
                           StreamConnection::dial(net.get_executor(), {host, streamListener->port()},
                                                  ChannelParameters::plainUdp(), 5s),
                           asio::use_future);
        auto ready = [](auto& future) { return future.wait_for(0s) == std::future_status::ready; };
        for (int i = 0; i < 1000 && !(accepted && ready(dialled) && ready(stream)); ++i)
            run(5ms);
        if (!accepted || !ready(dialled) || !ready(stream)) throw std::runtime_error("no link on loopback");
        far = dialled.get();
        link = SocketTransport::make(accepted, stream.get(), net.get_executor());
        listener->stop();
    }
    ~SocketLink() {
        far->forceCancel();
        link.reset();
        run(20ms);
    }
    void run(Duration d) {
        net.restart();
        net.run_for(d);
    }

    asio::io_context& net;
    std::shared_ptr<ControlListener> listener;
    std::shared_ptr<ControlConnection> accepted;
    std::shared_ptr<StreamListener> streamListener;
    std::shared_ptr<ControlConnection> far;
    std::shared_ptr<SocketTransport> link;
};

TEST(PeerAdmissionTest, ANetworkLinkMustComeUnderThePendingSecretOrAPairedPhonesKey) {
    struct Row {
        const char* label;
        std::function<LinkKey(AdmissionRig&)> key;
        bool pairs;
    };
    const Row rows[] = {
        {"paired phone", [](AdmissionRig&) { return PairingKeys::linkKey(kPixel.key()); }, true},
        {"pending secret",
         [](AdmissionRig& r) {
             return PairingKeys::linkKey(
                 PairingKeys::derivePSK(*r.window.pendingSecret(), kMac, IdempotencyKey::zero()));
         },
         true},
        // The listener keeps a forgotten phone's key until it restarts.
        {"forgotten phone",
         [](AdmissionRig& r) {
             r.store->forget(kPixel.deviceID);
             return PairingKeys::linkKey(kPixel.key());
         },
         false},
        {"an earlier pending secret",
         [](AdmissionRig& r) {
             const auto spent = *r.window.pendingSecret();
             r.window.renewPendingSecret();
             return PairingKeys::linkKey(PairingKeys::derivePSK(spent, kMac, IdempotencyKey::zero()));
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        asio::io_context net;
        AdmissionRig r;
        SocketLink socket(net, row.key(r));
        ASSERT_TRUE(socket.link->control()->pskIdentity());
        auto run = r.admit(socket.link);

        if (row.pairs) {
            EXPECT_THAT(r.hub.events, ElementsAre(E::peerConnected));
            EXPECT_EQ(r.admission.link(), socket.link);
            r.vt.clock.advance(PeerAdmission::handshakePacketLimit);
            EXPECT_THAT(r.hub.events, ElementsAre(E::peerConnected, E::admissionEnded));
        } else {
            EXPECT_TRUE(r.hub.logged("refused a link under the key of a phone that is no longer paired"));
            EXPECT_THAT(r.hub.events, IsEmpty());
            EXPECT_EQ(r.hub.machine.state, ListenerState::listening);
            EXPECT_EQ(r.admission.link(), nullptr);
        }
        EXPECT_TRUE(run->succeeded());
    }
}

// A phone that pairs with the open window's code over a real link on loopback, so that admission sees it
// leave: leave() drops the phone's end, and the hub's end finds its control connection ended.
struct PairingOverLoopback {
    // Under the pending secret's key, or under `key` (a paired phone's).
    PairingOverLoopback(asio::io_context& net, AdmissionRig& r, const std::shared_ptr<SimulatedPhone>& phone,
                        std::optional<LinkKey> key = std::nullopt)
        : r(r)
        , phone(phone)
        , socket(net, key ? *key
                          : PairingKeys::linkKey(PairingKeys::derivePSK(*r.window.pendingSecret(), kMac,
                                                                        IdempotencyKey::zero()))) {
        const asio::ip::address host = asio::ip::make_address("127.0.0.1");
        auto stream =
            asio::co_spawn(net,
                           StreamConnection::dial(net.get_executor(), {host, socket.streamListener->port()},
                                                  ChannelParameters::plainUdp(), 5s),
                           asio::use_future);
        for (int i = 0; i < 1000 && stream.wait_for(0s) != std::future_status::ready; ++i)
            socket.run(5ms);
        phoneEnd = SocketTransport::make(socket.far, stream.get(), net.get_executor());
        phoneEnd->startPumps();
        socket.link->startPumps();
        phone->startOver(net, phoneEnd);
    }
    // The phone's tasks wait on its links' queues, which they hold: left waiting when `net` goes, they would
    // keep each other, the phone and its end of the link for good. Its links end here, and its tasks with
    // them.
    ~PairingOverLoopback() {
        asio::co_spawn(socket.net, quietly(phone->link, phone->link->abort()), asio::detached);
        asio::co_spawn(socket.net, quietly(phoneEnd, phoneEnd->abort()), asio::detached);
        for (int i = 0; i < 1000 && !phone->ended(); ++i)
            socket.run(2ms);
        EXPECT_TRUE(phone->ended()) << "the phone's tasks did not end";
    }
    PairingOverLoopback(const PairingOverLoopback&) = delete;
    PairingOverLoopback& operator=(const PairingOverLoopback&) = delete;

    void leave() {
        socket.far->forceCancel();
        for (int i = 0; i < 1000 && !socket.link->controlEnded(); ++i)
            socket.run(2ms);
    }
    // Runs the admission and the link in turn until `done` (bounded); whether it is.
    bool runUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i) {
            r.vt.runUntilIdle();
            socket.run(1ms);
        }
        return done();
    }

    AdmissionRig& r;
    std::shared_ptr<SimulatedPhone> phone;
    SocketLink socket;
    std::shared_ptr<SocketTransport> phoneEnd;
};

// A phone that leaves before its pairing is saved has its key taken back: only what was read can be put back,
// so where the keychain cannot tell what the phone held, nothing is written and its earlier key stays; where
// taking the key back is refused, the hub is told what stayed.
TEST(PeerAdmissionTest, APhoneThatLeavesBeforeItsPairingIsSavedKeepsWhatItHad) {
    struct Row {
        const char* label;
        // Pixel, paired, reads the code and pairs again; otherwise Alice, new.
        bool pixel;
        std::function<void(Store&)> keychain;
        std::string line;
        // What the keychain holds for the phone afterwards: its earlier key, the one written, or nothing.
        enum class Holds { earlier, written, nothing } holds;
        bool stayed;
    };
    const Row rows[] = {
        {"a new phone, taken back", false, [](Store&) {},
         "pairing with Alice did not complete - the phone left before it was saved, so nothing was kept",
         Row::Holds::nothing, false},
        {"a paired phone, put back", true, [](Store&) {},
         "pairing with Pixel did not complete - the phone left before it was saved, so nothing was kept",
         Row::Holds::earlier, false},
        // The look before the write finds the phone's keyring locked; it is unlocked before the write,
        // which goes over the earlier key: that is what is put back.
        {"a paired phone whose keyring is unlocked between the look and the write", true,
         [](Store& store) {
             store.cannotTell = CannotTell{"the Work keyring is locked", true};
         },
         "pairing with Pixel did not complete - the phone left before it was saved, so nothing was kept",
         Row::Holds::earlier, false},
        {"a paired phone whose key the keychain cannot tell", true,
         [](Store& store) {
             store.cannotTell = CannotTell{"the login keyring did not answer a read (Timeout was reached)"};
         },
         "PAIRING NOT SAVED: the login keyring did not answer a read (Timeout was reached)",
         Row::Holds::earlier, false},
        {"a new phone the keychain will not let go of", false,
         [](Store& store) {
             store.failForgets = TrustStoreError::forgetFailed(-3, "the Login keyring is locked");
         },
         "pairing with Alice did not complete - the phone left before it was saved, and its key could not be "
         "taken back: the Login keyring is locked (forgetFailed(status: -3)); it stays in the keyring until "
         "it can be",
         Row::Holds::written, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        asio::io_context net;
        AdmissionRig r(std::make_shared<InMemoryTrustStore>(std::vector<PairedPeer>{kPixel}));
        r.window.begin();
        const IdempotencyKey id = row.pixel ? kPixel.deviceID : kAlice;
        auto phone = std::make_shared<SimulatedPhone>(id, row.pixel ? "Pixel" : "Alice", kMac);
        phone->secret = *r.window.secret();
        PairingOverLoopback loopback(net, r, phone);
        row.keychain(*r.store);
        r.store->afterSave = [&] { loopback.leave(); };
        auto run = r.admit(loopback.socket.link);
        ASSERT_TRUE(loopback.runUntil([&] { return run->finished; }));

        EXPECT_TRUE(r.hub.logged(row.line)) << testing::PrintToString(r.hub.lines);
        EXPECT_TRUE(r.hub.sessions.empty());
        r.store->cannotTell.reset();
        const auto held = r.store->peer(id);
        switch (row.holds) {
        case Row::Holds::earlier:
            EXPECT_EQ(held, kPixel);
            break;
        case Row::Holds::nothing:
            EXPECT_TRUE(held.isAbsent());
            break;
        case Row::Holds::written:
            ASSERT_TRUE(held.isFound());
            EXPECT_NE(held->keyBytes, kPixel.keyBytes);
            break;
        }
        ASSERT_EQ(r.hub.stayed.has_value(), row.stayed);
        if (row.stayed) EXPECT_EQ(*r.hub.stayed, (PendingTakeBack{held.value(), std::nullopt}));
    }
}

// A keyring that does not answer the admitted phone's second look-up holds the admission up only so long:
// then the phone is admitted as the hub knows it; or, once it has left, not at all, and nothing an admission
// does (the pairing code taken off the screen, a session) happens for it. Every other link waits meanwhile.
TEST(PeerAdmissionTest, AKeyringThatDoesNotAnswerHoldsUpTheAdmissionOnlySoLong) {
    for (const bool leaves : {false, true}) {
        SCOPED_TRACE(leaves ? "the phone leaves meanwhile" : "the phone stays");
        asio::io_context net;
        // Owner: this test, which lets its stalled call end and joins it before the rig goes.
        asio::thread_pool calls(1);
        std::promise<void> answer;
        AdmissionRig r(std::make_shared<InMemoryTrustStore>(std::vector<PairedPeer>{kPixel}),
                       calls.get_executor());
        r.window.begin();
        ASSERT_TRUE(r.window.code());
        r.store->stalled = answer.get_future().share();
        PairingOverLoopback loopback(net, r, r.pixel(), PairingKeys::linkKey(kPixel.key()));
        auto run = r.admit(loopback.socket.link);
        ASSERT_TRUE(loopback.runUntil([&] { return r.store->stalledLookUps > 0; }));
        if (leaves) loopback.leave();

        r.vt.clock.advance(PeerAdmission::admissionReadLimit);
        EXPECT_TRUE(loopback.runUntil([&] { return run->finished; }))
            << "the admission waits on the keyring: " << testing::PrintToString(r.hub.lines);
        if (leaves) {
            EXPECT_TRUE(r.hub.logged("handshake ended: the phone left before it was admitted"));
            EXPECT_TRUE(r.hub.sessions.empty());
            EXPECT_FALSE(r.hub.logged("admitted 00000000"));
            EXPECT_TRUE(r.window.code()) << "the code of the open window stays";
            EXPECT_THAT(r.hub.events, ElementsAre(E::peerConnected, E::admissionEnded));
        } else {
            EXPECT_TRUE(r.hub.logged("admitted 00000000"));
            EXPECT_EQ(r.hub.sessions.size(), 1u);
        }
        answer.set_value();
        calls.join();
    }
}

} // namespace
} // namespace velto
