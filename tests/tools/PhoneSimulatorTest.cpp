#include "tools/PhoneSimulator.h"

#include "TestDesktop.h"
#include "tests/support/FakeServiceRegistry.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::runAsync;

PhoneOptions testOptions() {
    PhoneOptions options;
    options.handshakeTimeout = 3s;
    options.backoff = ReconnectBackoff{5ms, 20ms, 2.0};
    options.maximumReconnects = 3;
    return options;
}

struct PhoneFixture : ::testing::Test {
    boost::asio::io_context io;
    test::TestDesktop desktop{io};
    std::shared_ptr<PhoneSimulator> phone = PhoneSimulator::make(io.get_executor(), testOptions());
    test::ScopedTemporaryDirectory folder;
    // What the observers saw; kept here because they are called until the phone has left in TearDown.
    std::vector<std::string> seen;
    std::vector<Packet> leaving;

    DesktopAddress address() const { return {"127.0.0.1", desktop.port()}; }
    // A phone the desktop already knows.
    PhoneKey knownPhone() {
        PhoneKey key{desktop.id, IdempotencyKey{0x0123, 0x4567},
                     SymmetricKey(std::vector<uint8_t>(32, 0x5C))};
        desktop.store->remember(PairedPeer{key.phoneDeviceID, "Phone", SecretBytes(32, 0x5C)});
        return key;
    }
    // Keeps the link alive in short turns until `done` holds, for at most `bound`; whether it held. A
    // redial takes a handshake, whose time depends on the machine, so a test waits for it rather than for a
    // set time.
    bool keepAliveUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < end)
            runAsync(io, phone->keepAlive(50ms));
        return done();
    }
    void TearDown() override {
        runAsync(io, phone->disconnect());
        desktop.stop();
    }
};

TEST_F(PhoneFixture, PairingWithTheShownCodeSavesTheKeyTheDesktopRemembers) {
    desktop.listen(true);
    const auto file = folder.path() / "state" / "velto-phone" / "key";
    // Typed by hand: lower case, with spaces instead of hyphens.
    std::string typed = desktop.secret.displayString();
    std::replace(typed.begin(), typed.end(), '-', ' ');
    std::transform(typed.begin(), typed.end(), typed.begin(),
                   [](unsigned char c) { return std::tolower(c); });

    const auto key = runAsync(io, phone->pairAndSave(address(), desktop.id, typed, file));

    const auto remembered = desktop.store->allPeers();
    ASSERT_EQ(remembered.size(), 1u);
    EXPECT_EQ(remembered[0].deviceID, key.phoneDeviceID);
    EXPECT_EQ(remembered[0].key(), key.key);
    EXPECT_EQ(key.desktopDeviceID, desktop.id);
    EXPECT_EQ(PhoneKeyFile::load(file), key);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const auto hello = desktop.receivedOf<Hello>();
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].protocolVersion, 10);
    EXPECT_EQ(hello[0].deviceID, key.phoneDeviceID);
}

TEST_F(PhoneFixture, PairsWithADesktopFoundByBrowsing) {
    auto registry = test::FakeServiceRegistry::create(io.get_executor());
    desktop.listen(true, registry->makeAdvertiser());
    desktop.listener().advertise("Desk", desktop.id, MacAvailability::pairing, LinkPreference::automatic);
    MonotonicClock clock;

    const auto found = runAsync(io, PhoneSimulator::discover(clock, 100ms, registry->browserBackend()));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "Desk");
    EXPECT_EQ(found[0].deviceID, desktop.id);
    EXPECT_EQ(found[0].availability, MacAvailability::pairing);
    const auto address = DesktopAddress::from(found[0]);
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, (DesktopAddress{"127.0.0.1", desktop.port()}));

    runAsync(io, phone->pair(*address, *found[0].deviceID, desktop.secret.displayString()));
    EXPECT_EQ(desktop.store->allPeers().size(), 1u);

    // A browse the system refuses is an error, not an empty list.
    registry->setState({BrowseState::Kind::waiting, BrowseState::kPolicyDenied});
    EXPECT_THROW(runAsync(io, PhoneSimulator::discover(clock, 50ms, registry->browserBackend())), PhoneError);
}

TEST_F(PhoneFixture, PairingRefusalsAreTyped) {
    struct Case {
        const char* name;
        bool window;
        bool rightCode;
        const char* code; // used when not the right one
        PhoneError::Kind kind;
        std::string detail;
    };
    const Case cases[] = {
        // A wrong code derives a key the listener does not hold: the link itself is refused.
        {"wrong code", true, false, nullptr, PhoneError::Kind::refused, "unknownPeer"},
        {"no pairing window", false, true, nullptr, PhoneError::Kind::refused, "notAccepted"},
        {"not a code", true, false, "hello there", PhoneError::Kind::invalidCode, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestDesktop mac(io);
        mac.listen(c.window);
        std::string code = c.rightCode ? mac.secret.displayString()
                           : c.code    ? std::string(c.code)
                                       : PairingKeys::generateSecret().displayString();
        const auto file = folder.path() / c.name;
        try {
            runAsync(io, phone->pairAndSave({"127.0.0.1", mac.port()}, mac.id, code, file));
            ADD_FAILURE() << "paired";
        } catch (const PhoneError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.detail(), c.detail);
        }
        EXPECT_TRUE(mac.store->allPeers().empty());
        EXPECT_FALSE(std::filesystem::exists(file));
        if (!c.window) {
            EXPECT_EQ(mac.refusals, std::vector<PairingRefusal>{PairingRefusal::noPairingInProgress});
        }
    }
}

// The desktop sends the deck again after each press as well as when asked: only a page that came after a
// request left answers it, so no press is answered before it was made.
TEST_F(PhoneFixture, ABurstCountsOnlyAnswersThatCameAfterTheirRequest) {
    const auto key = knownPhone();
    desktop.servesDeck = true;
    desktop.listen(false);
    runAsync(io, phone->connect(address(), key));
    ASSERT_TRUE(phone->isConnected());

    BurstOptions burst;
    burst.presses = 20;
    burst.gap = 5ms;
    burst.answerBound = 5s;
    const BurstReport report = runAsync(io, phone->pressBurst(burst));
    EXPECT_EQ(report.presses, 20u);
    EXPECT_EQ(report.answered, 20u);
    EXPECT_GE(report.medianAnswer, Duration::zero());
    EXPECT_LE(report.medianAnswer, report.slowestAnswer);
    EXPECT_TRUE(report.connected);
}

TEST_F(PhoneFixture, APairedPhoneProvesItselfAndKeepsTheSessionAlive) {
    const auto key = knownPhone();
    desktop.listen(false);
    phone->setPacketObserver(
        [&](const Packet& p, LocalTimestamp) { seen.push_back(PhoneSimulator::summary(p)); });

    runAsync(io, phone->connect(address(), key));
    EXPECT_TRUE(phone->isConnected());
    EXPECT_EQ(phone->state(), ConnectionState::connected);
    ASSERT_EQ(desktop.admissions, 1);

    // Hello, then the proof made with the stored key for the desktop's challenge.
    ASSERT_GE(desktop.received.size(), 2u);
    const auto& hello = std::get<Hello>(desktop.received[0].payload);
    EXPECT_EQ(hello.protocolVersion, 10);
    EXPECT_EQ(hello.deviceID, key.phoneDeviceID);
    const auto& response = std::get<PairingResponse>(desktop.received[1].payload);
    const auto& challenge = std::get<PairingChallenge>(desktop.sent.at(0));
    EXPECT_TRUE(
        PairingKeys::verifySession(response.proof, key.key, challenge.nonce, desktop.id, key.phoneDeviceID));
    EXPECT_EQ(response.idempotencyKey, challenge.idempotencyKey);

    // Heartbeats flow and are acknowledged; the desktop's clock-sync request is answered by the pump.
    ASSERT_TRUE(desktop.runUntil([&] { return desktop.receivedOf<Heartbeat>().size() >= 2; }));
    ASSERT_TRUE(desktop.runUntil([&] { return !desktop.receivedOf<TimeSyncReply>().empty(); }));
    EXPECT_EQ(desktop.receivedOf<TimeSyncReply>()[0].originateTime,
              std::get<TimeSyncRequest>(desktop.sent.at(2)).originateTime);
    ASSERT_TRUE(desktop.runUntil([&] {
        return std::any_of(seen.begin(), seen.end(),
                           [](const auto& s) { return s.starts_with("heartbeatAck"); });
    }));
    EXPECT_TRUE(seen.at(0).starts_with("pairingChallenge seq=1")) << seen.at(0);
    EXPECT_TRUE(seen.at(1).starts_with("helloAck seq=1 accepted=true")) << seen.at(1);
}

TEST_F(PhoneFixture, DialFailuresAreTypedAndLeaveThePhoneDisconnected) {
    const auto key = knownPhone();
    desktop.listen(false);
    test::TestDesktop gone(io);
    gone.listen(false);
    const uint16_t closedPort = gone.port();
    gone.stop();
    PhoneKey stranger{desktop.id, IdempotencyKey{9, 9}, SymmetricKey(std::vector<uint8_t>(32, 0x11))};
    struct Case {
        const char* name;
        uint16_t port;
        PhoneKey key;
        PhoneError::Kind kind;
    };
    const Case cases[] = {
        {"a key the desktop does not hold", desktop.port(), stranger, PhoneError::Kind::refused},
        {"nothing listening", closedPort, key, PhoneError::Kind::unreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runAsync(io, phone->connect({"127.0.0.1", c.port}, c.key));
            ADD_FAILURE() << "connected";
        } catch (const PhoneError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            if (c.kind == PhoneError::Kind::refused) {
                EXPECT_EQ(e.description(), "refused(unknownPeer)");
            }
        }
        EXPECT_EQ(phone->state(), ConnectionState::disconnected);
        EXPECT_FALSE(phone->isConnected());
    }
    // The same phone connects once given what it needs.
    runAsync(io, phone->connect(address(), key));
    EXPECT_TRUE(phone->isConnected());
}

TEST_F(PhoneFixture, AScriptArrivesAsTheFramesItPromises) {
    const auto key = knownPhone();
    desktop.listen(false);
    phone->setFrameObserver([&](const Packet& p) { leaving.push_back(p); });
    runAsync(io, phone->connect(address(), key));

    const GestureScript script{{GestureScript::Move{{30, 0}, 50ms}, GestureScript::Click{MouseButton::left},
                                GestureScript::Drag{{10, 10}, 25ms}, GestureScript::Scroll{{0, -40}, 25ms}}};
    const double rate = 120;
    const auto report = runAsync(io, phone->stream(script, rate));
    // 6 moves, press and release, 3 held and a release; 3 scrolls; two boundaries per step.
    EXPECT_EQ(report, (StreamReport{12, 3, 8}));
    EXPECT_EQ(report.pointerFrames, script.pointerFrameCount(rate));
    EXPECT_EQ(report.scrollFrames, script.scrollFrameCount(rate));
    ASSERT_TRUE(desktop.runUntil([&] { return desktop.receivedOf<PointerFrame>().size() >= 12; }));
    ASSERT_TRUE(desktop.runUntil([&] { return desktop.receivedOf<GestureBoundary>().size() >= 8; }));

    const auto frames = desktop.receivedOf<PointerFrame>();
    ASSERT_EQ(leaving.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(std::get<PointerFrame>(leaving[i].payload), frames[i]);
    // The move ends at its full displacement; the click presses and releases the left button once.
    EXPECT_FLOAT_EQ(frames[5].samples.back().x, 30);
    EXPECT_EQ(frames[6].buttons, ButtonMask::left());
    EXPECT_EQ(frames[6].pressCounters.left, 1);
    EXPECT_EQ(frames[7].buttons, ButtonMask());
    EXPECT_EQ(frames[8].pressCounters.left, 2);
    const auto scrolls = desktop.receivedOf<ScrollFrame>();
    ASSERT_EQ(scrolls.size(), 3u);
    EXPECT_DOUBLE_EQ(scrolls.back().displacement.y, -40);
    // Every gesture has a generation of its own.
    const auto boundaries = desktop.receivedOf<GestureBoundary>();
    for (std::size_t i = 2; i < boundaries.size(); i += 2)
        EXPECT_EQ(boundaries[i].generation, boundaries[i - 2].generation + 1);

    // A burst as fast as the link takes it: every frame stamped and numbered as it leaves.
    leaving.clear();
    const auto burst = runAsync(io, phone->streamFrames(40, 0));
    EXPECT_EQ(burst.pointerFrames, 40u);
    ASSERT_EQ(leaving.size(), 40u);
    for (std::size_t i = 1; i < leaving.size(); ++i) {
        EXPECT_EQ(leaving[i].sequence, leaving[i - 1].sequence + 1);
        EXPECT_GE(leaving[i].timestamp, leaving[i - 1].timestamp);
    }
    EXPECT_TRUE(desktop.runUntil([&] { return desktop.receivedOf<PointerFrame>().size() == 12 + 40; }));
}

TEST_F(PhoneFixture, StreamingNeedsASession) {
    EXPECT_THROW(runAsync(io, phone->stream(GestureScript::demo())), PhoneError);
    EXPECT_THROW(runAsync(io, phone->streamFrames(3, 0)), PhoneError);
}

TEST_F(PhoneFixture, ALostLinkIsRedialledAndAGoneDesktopIsGivenUpOn) {
    const auto key = knownPhone();
    desktop.listen(false);
    runAsync(io, phone->connect(address(), key));
    desktop.dropLinks();

    // The keep-alive notices, backs off and proves itself again.
    EXPECT_TRUE(keepAliveUntil([&] { return desktop.admissions >= 2; }));
    EXPECT_EQ(desktop.admissions, 2);
    EXPECT_TRUE(phone->isConnected());

    desktop.stop();
    try {
        runAsync(io, phone->keepAlive(10s));
        ADD_FAILURE() << "kept alive without a desktop";
    } catch (const PhoneError& e) {
        EXPECT_EQ(e.description(), "gaveUp(attempts: 3)");
    }
    EXPECT_EQ(phone->state(), ConnectionState::disconnected);
}

TEST_F(PhoneFixture, ASilentDesktopCountsAsLostAndIsRedialled) {
    const auto key = knownPhone();
    desktop.silent = true;
    desktop.listen(false);
    PhoneOptions options = testOptions();
    options.heartbeatInterval = 20ms;
    options.silenceTimeout = 150ms;
    phone = PhoneSimulator::make(io.get_executor(), options);
    runAsync(io, phone->connect(address(), key));

    // Heartbeats went out unanswered, then the phone gave up on the link and proved itself again.
    const auto heartbeats = [&] { return desktop.receivedOf<Heartbeat>().size(); };
    EXPECT_TRUE(keepAliveUntil([&] { return desktop.admissions >= 2 && heartbeats() >= 5u; }))
        << desktop.admissions << " admissions, " << heartbeats() << " heartbeats";
}

} // namespace
} // namespace velto
