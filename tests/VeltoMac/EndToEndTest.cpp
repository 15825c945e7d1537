// The hub on the real desktop services and a simulated phone in the same process: TLS and DTLS on loopback,
// the XTest injector on a private X server. Pairing with the shown code, reconnecting as a paired phone,
// input reaching the X server, forgetting the phone, and refusals of wrong codes.

#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoMac/DesktopServices.h"
#include "VeltoMacKit/LogDrain.h"
#include "VeltoMacKit/PathExperimentRecorder.h"
#include "net/SocketDialer.h"
#include "security/EnrolmentClient.h"
#include "security/PairingKeys.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/ThreadedContext.h"
#include "tests/support/X11TestWindow.h"
#include "tests/support/XvfbServer.h"
#include "tools/PhoneSimulator.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <variant>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::SeenEvent;
using test::ThreadedContext;

// Bounds every wait of a step that should take milliseconds; only a hang reaches it.
constexpr auto kStepBound = 20s;

// A phone that reached the pairing link with the window's key but answers the challenge with another code's
// proof: what the desktop counts as a wrong attempt. True when the desktop refused it.
asio::awaitable<bool> offerWrongProof(asio::any_io_executor executor, DesktopAddress address,
                                      IdempotencyKey desktop, PairingSecret shown) {
    MonotonicClock clock;
    const auto key = PairingKeys::derivePSK(shown, desktop, IdempotencyKey::zero());
    auto link = co_await SocketDialer::connect(executor, clock, address.host, address.port,
                                               DialSecurity::psk(PairingKeys::linkKey(key)), 5s, false);
    const IdempotencyKey phone{0x1234, 0x5678};
    OutboundSequencer sequencer;
    Payload hello = Hello{10, phone, "wrong-code phone", Size2{390, 844}, IdempotencyKey{1, 2}};
    co_await link->sendPacket(sequencer.packet(std::move(hello), LocalTimestamp{0}));
    const EnrolmentClient client(desktop, phone, PairingKeys::generateSecret(), std::nullopt);
    bool refused = false;
    for (int turn = 0; turn < 4 && !refused; ++turn) {
        Packet packet = co_await link->receivePacket();
        for (auto& step : client.handle(packet.payload)) {
            if (auto* reply = std::get_if<EnrolmentClient::Step::Reply>(&step.value))
                co_await link->sendPacket(sequencer.packet(std::move(reply->payload), LocalTimestamp{0}));
            else
                refused = std::holds_alternative<EnrolmentClient::Step::Refused>(step.value);
        }
    }
    co_await link->abort();
    co_return refused;
}

class EndToEndThreadedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new test::XvfbServer("1280x800x24"); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Runs `f` on the hub's main executor and returns its result.
    template <typename F> auto onHub(F f) {
        // Shared, so a hub that answers after the bound still finds it.
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        asio::post(main_.io(), [task] { (*task)(); });
        if (result.wait_for(kStepBound) != std::future_status::ready) throw std::runtime_error("hub hangs");
        return result.get();
    }
    // Polls a condition on the hub until it holds or `bound` passes.
    template <typename F> bool waitUntil(F condition, std::chrono::milliseconds bound = kStepBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!onHub(condition)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Runs a coroutine of the phone on its executor and returns its result, rethrowing its failure. A
    // PhoneError comes back as a copy thrown here: an exception object shared with the phone's thread is
    // released inside libstdc++, where ThreadSanitizer cannot see the ordering and reports a false race.
    template <typename F> auto onPhone(F f, std::chrono::nanoseconds bound = kStepBound) {
        using T = typename decltype(f())::value_type;
        using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>>;
        auto value = std::make_shared<Slot>();
        auto body = [f = std::move(f), value]() mutable -> asio::awaitable<std::optional<PhoneError>> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await f();
                } else {
                    T v = co_await f();
                    value->emplace(std::move(v));
                }
            } catch (const PhoneError& e) {
                co_return e;
            }
            co_return std::nullopt;
        };
        auto result = asio::co_spawn(phoneContext_.io(), std::move(body), asio::use_future);
        if (result.wait_for(bound) != std::future_status::ready) throw std::runtime_error("phone hangs");
        if (std::optional<PhoneError> failure = result.get()) throw *failure;
        if constexpr (!std::is_void_v<T>) return std::move(**value);
    }

    DesktopAddress address() {
        return DesktopAddress{"127.0.0.1", onHub([&] { return hub_->listener()->controlPort(); })};
    }
    IdempotencyKey desktopID() {
        return onHub([&] { return hub_->deviceID(); });
    }
    // On the hub's executor.
    bool hubLoggedHere(const std::string& text) const {
        return std::any_of(hub_->log().begin(), hub_->log().end(),
                           [&](const std::string& line) { return line.ends_with("  " + text); });
    }
    bool hubLogged(const std::string& text) {
        return onHub([&] { return hubLoggedHere(text); });
    }
    // Opens a pairing window as the user would and returns the code shown.
    std::string openPairingWindow() {
        onHub([&] { hub_->beginPairing(); });
        return onHub([&] { return hub_->pairingCode().value_or(""); });
    }
    PhoneKey pair(const std::string& code) {
        return onPhone([phone = phone_, address = address(), desktop = desktopID(),
                        code]() -> asio::awaitable<PhoneKey> {
            co_return co_await phone->pair(address, desktop, code);
        });
    }
    void play(GestureScript script) {
        onPhone([phone = phone_, script]() -> asio::awaitable<StreamReport> {
            co_return co_await phone->stream(script, 120);
        });
    }
    // Button events until each of `wanted` has been pressed, or the bounded wait ends.
    std::vector<unsigned> pressesUntil(std::vector<unsigned> wanted) {
        std::vector<unsigned> presses;
        const auto deadline = std::chrono::steady_clock::now() + kStepBound;
        while (std::chrono::steady_clock::now() < deadline &&
               !std::all_of(wanted.begin(), wanted.end(), [&](unsigned b) {
                   return std::find(presses.begin(), presses.end(), b) != presses.end();
               }))
            for (const SeenEvent& e : window_->collect(1, 500ms))
                if (e.type == test::kButtonPress) presses.push_back(e.detail);
        return presses;
    }

    // The pairing session has ended with the phone's goodbye and the listener is back, knowing the new key.
    bool listenerCameBackWithTheKey() {
        return waitUntil([&] {
            return hubLoggedHere("starting with 1 paired device(s)") && hub_->hasAcceptTask() &&
                   !hub_->activeSession();
        });
    }
    // A desktop entry in the test's data folder whose program leaves a line in `launches` each time it runs.
    std::filesystem::path writeLaunchEntry() {
        const auto data = state_.path() / "data";
        std::filesystem::create_directories(data / "applications");
        const auto program = data / "record";
        std::ofstream(program) << "#!/bin/sh\necho launched >> \"$(dirname \"$0\")/launches\"\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const auto entry = data / "applications" / "org.example.DeckTest.desktop";
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Deck Test\nExec=" << program.string()
                             << "\n";
        return entry;
    }
    std::size_t launchCount() {
        const std::string lines = test::readWholeFile(state_.path() / "data" / "launches");
        return std::size_t(std::count(lines.begin(), lines.end(), '\n'));
    }
    // Pairs, connects and gives the deck one action key that launches `entry`; returns the generation of
    // the deck the phone was sent.
    uint32_t connectWithLaunchKey(const std::filesystem::path& entry) {
        const PhoneKey key = pair(openPairingWindow());
        EXPECT_TRUE(listenerCameBackWithTheKey());
        auto decks = std::make_shared<std::pair<std::mutex, std::vector<DockDeckMessage>>>();
        phone_->setPacketObserver([decks](const Packet& packet, LocalTimestamp) {
            if (const auto* deck = std::get_if<DockDeckMessage>(&packet.payload)) {
                std::lock_guard lock(decks->first);
                decks->second.push_back(*deck);
            }
        });
        const auto lastDeck = [decks]() -> std::optional<DockDeckMessage> {
            std::lock_guard lock(decks->first);
            if (decks->second.empty()) return std::nullopt;
            return decks->second.back();
        };
        onPhone([phone = phone_, address = address(), key]() -> asio::awaitable<void> {
            co_await phone->connect(address, key);
        });
        EXPECT_TRUE(waitUntil([&] { return hub_->activeSession() != nullptr; }));

        DeckOperation launch;
        launch.kind = DeckOperation::Kind::launchApps;
        launch.appPaths = {UnicodeText(entry.string())};
        onHub([&] {
            hub_->setDeckLayout(DeckLayout(DeckSource::custom, {DeckEntry::actionKey(0, launch)}, 1));
        });
        // The layout reaches the phone once it has rested: one action key under a new generation.
        EXPECT_TRUE(waitUntil([&] {
            const auto deck = lastDeck();
            return deck && deck->slots.size() == 1;
        }));
        const auto deck = lastDeck();
        return deck ? deck->generation : 0;
    }

    void SetUp() override {
        if (!server_->isRunning()) GTEST_SKIP() << "no private X server: " << server_->failure();
        window_ = std::make_unique<test::X11TestWindow>(server_->displayName(),
                                                        test::X11TestWindow::Options{.keys = false});
        ASSERT_TRUE(window_->isReady());

        DesktopServices::Options options;
        options.mainExecutor = main_.io().get_executor();
        options.networkExecutor = network_.io().get_executor();
        options.arguments = {"velto-mac"};
        options.stateDirectory = state_.path();
        options.bindHost = "127.0.0.1";
        options.advertise = false;
        options.displayName = server_->displayName();
        // The program's own drain and experiment, on loopback and in the test's folder.
        const auto loopback = asio::ip::make_address("127.0.0.1");
        phoneLog_ = std::make_shared<LogDrain>(LogDrain::Options{state_.path() / "logs", loopback, 0});
        PathExperimentRecorder::Options experiment;
        experiment.directory = state_.path() / "logs" / "path-experiment";
        experiment.bindAddress = loopback;
        experiment.port = 0;
        experiment.readChannel = [] { return std::optional<int64_t>(); };
        experiment_ = std::make_shared<PathExperimentRecorder>(std::move(experiment));
        experiment_->arm();
        options.phoneLog = phoneLog_;
        options.pathExperiment = experiment_;
        onHub([&] {
            hub_ = VeltoServer::create(DesktopServices::ports(std::move(options)));
            hub_->start();
        });
        ASSERT_TRUE(waitUntil([&] { return hub_->hasAcceptTask(); }));
        phone_ = PhoneSimulator::make(phoneContext_.io().get_executor());
    }

    void TearDown() override {
        if (phone_) {
            onPhone([phone = phone_]() -> asio::awaitable<void> { co_await phone->disconnect(); });
            asio::post(phoneContext_.io(), [phone = std::move(phone_)]() mutable { phone.reset(); });
        }
        if (hub_) {
            // An open window's expiry timer would outlive the hub by two minutes.
            onHub([&] {
                if (hub_->pairingCode()) hub_->cancelPairing();
                hub_->stop();
            });
            waitUntil([&] { return !hub_->listener() && !hub_->activeSession(); });
            onHub([&] { hub_.reset(); });
        }
        // What is still unwinding (a session's end, a closing link) finishes before the threads stop.
        for (ThreadedContext* context : {&phoneContext_, &network_, &main_})
            context->release();
        for (ThreadedContext* context : {&phoneContext_, &network_, &main_})
            context->finish(5000ms);
    }

    static test::XvfbServer* server_;
    test::ScopedTemporaryDirectory state_;
    std::shared_ptr<LogDrain> phoneLog_;
    std::shared_ptr<PathExperimentRecorder> experiment_;
    std::unique_ptr<test::X11TestWindow> window_;
    ThreadedContext main_;
    ThreadedContext network_;
    ThreadedContext phoneContext_;
    std::shared_ptr<VeltoServer> hub_;
    std::shared_ptr<PhoneSimulator> phone_;
};

test::XvfbServer* EndToEndThreadedTest::server_ = nullptr;

TEST_F(EndToEndThreadedTest, PairedPhoneDrivesTheXServerUntilForgotten) {
    const std::string code = openPairingWindow();
    ASSERT_FALSE(code.empty());
    const PhoneKey key = pair(code);
    EXPECT_EQ(key.desktopDeviceID, desktopID());
    ASSERT_TRUE(waitUntil([&] { return hub_->pairedDevices().size() == 1; }));
    EXPECT_EQ(onHub([&] { return hub_->pairedDevices()[0].deviceID; }), key.phoneDeviceID);

    // The pairing session ends with the phone's goodbye; the listener comes back knowing the new key. The
    // surfaces' sends that its end cut short are no failures to report.
    ASSERT_TRUE(listenerCameBackWithTheKey());
    std::this_thread::sleep_for(LiveSession::kSendFailureSettle + 200ms);
    EXPECT_TRUE(onHub([&] {
        return std::none_of(hub_->log().begin(), hub_->log().end(),
                            [](const std::string& line) { return line.find("could not send") != line.npos; });
    })) << ::testing::PrintToString(onHub([&] { return hub_->log(); }));
    // The trackpad looks the phone is told, in the order they arrive.
    auto looks = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    phone_->setPacketObserver([looks](const Packet& packet, LocalTimestamp) {
        if (const auto* look = std::get_if<TrackpadLookMessage>(&packet.payload)) {
            std::lock_guard lock(looks->first);
            looks->second.push_back(look->look);
        }
    });
    const auto looksSeen = [looks] {
        std::lock_guard lock(looks->first);
        return looks->second;
    };
    onPhone([phone = phone_, address = address(), key]() -> asio::awaitable<void> {
        co_await phone->connect(address, key);
    });
    ASSERT_TRUE(waitUntil([&] { return hub_->activeSession() != nullptr; }));
    EXPECT_TRUE(onHub([&] { return hub_->status().is<VeltoServer::Status::Connected>(); }));

    // The session starts with the stored look; a changed look reaches the phone as its message.
    ASSERT_TRUE(waitUntil([&] { return looksSeen().size() == 1; }));
    onHub([&] { hub_->setTrackpadLook(TrackpadTheme::midnight); });
    ASSERT_TRUE(waitUntil([&] { return looksSeen().size() == 2; }));
    EXPECT_EQ(looksSeen(), (std::vector<std::string>{"slate", "midnight"}));

    // Down and to the right: the first steps may move along one axis only, and under load the last reach the
    // X server well after the phone has sent them.
    const Vec2 before = window_->pointer();
    play(GestureScript{{GestureScript::Move{{160, 90}, 250ms}}});
    Vec2 after = before;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            after = window_->pointer();
            return after.x > before.x && after.y > before.y;
        },
        kStepBound))
        << before.x << "," << before.y << " to " << after.x << "," << after.y;

    window_->drain();
    play(GestureScript{{GestureScript::Click{MouseButton::left}}});
    const auto click = window_->collect(2, kStepBound);
    ASSERT_EQ(click.size(), 2u);
    EXPECT_EQ(click[0].type, test::kButtonPress);
    EXPECT_EQ(click[0].detail, 1u);
    EXPECT_EQ(click[1].type, test::kButtonRelease);
    EXPECT_EQ(click[1].detail, 1u);

    play(GestureScript{{GestureScript::Scroll{{0, 240}, 300ms}, GestureScript::Pause{200ms},
                        GestureScript::Scroll{{0, -240}, 300ms}}});
    const auto wheel = pressesUntil({4, 5});
    EXPECT_NE(std::find(wheel.begin(), wheel.end(), 4u), wheel.end());
    EXPECT_NE(std::find(wheel.begin(), wheel.end(), 5u), wheel.end());

    // Forgetting the phone ends its live session.
    onHub([&] {
        const PairedPeer peer = hub_->pairedDevices()[0];
        hub_->forget(peer);
    });
    EXPECT_TRUE(waitUntil(
        [&] { return !hub_->activeSession() && !hub_->status().is<VeltoServer::Status::Connected>(); }));
    EXPECT_TRUE(onHub([&] { return hub_->pairedDevices().empty(); }));
}

TEST_F(EndToEndThreadedTest, ThePhoneLogDrainAndThePathExperimentRunInTheProgram) {
    // Listening: the drain receives, and the experiment's host is advertised.
    ASSERT_TRUE(phoneLog_->isRunning());
    asio::io_context io;
    asio::ip::udp::socket phoneLog(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    phoneLog.send_to(asio::buffer(std::string("phone says hello")),
                     asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), *phoneLog_->localPort()));
    const auto logged = [&](const std::filesystem::path& file, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kStepBound;
        while (test::readWholeFile(file).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    };
    EXPECT_TRUE(logged(phoneLog_->logPath(), "[phone] phone says hello"));
    EXPECT_EQ(onHub([&] { return hub_->listener()->experimentHost(); }), PathExperimentRecorder::lanIPv4());

    // A paired phone's packets are stream A, its goodbye among them.
    const PhoneKey key = pair(openPairingWindow());
    ASSERT_TRUE(listenerCameBackWithTheKey());
    onPhone([phone = phone_, address = address(), key]() -> asio::awaitable<void> {
        co_await phone->connect(address, key);
        co_await phone->disconnect();
    });
    // The kinds in the third column of expA.csv, once one is the goodbye's.
    const auto recordedKinds = [&] {
        std::vector<std::string> kinds;
        std::istringstream rows(test::readWholeFile(experiment_->directory() / "expA.csv"));
        for (std::string row; std::getline(rows, row);) {
            const auto first = row.find(','), second = row.find(',', first + 1);
            kinds.push_back(row.substr(second + 1, row.find(',', second + 1) - second - 1));
        }
        return kinds;
    };
    const std::string goodbye = std::to_string(rawValue(MessageType::goodbye));
    auto kinds = recordedKinds();
    for (auto deadline = std::chrono::steady_clock::now() + kStepBound;
         std::find(kinds.begin(), kinds.end(), goodbye) == kinds.end() &&
         std::chrono::steady_clock::now() < deadline;
         kinds = recordedKinds())
        std::this_thread::sleep_for(5ms);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), goodbye), kinds.end()) << ::testing::PrintToString(kinds);
}

TEST_F(EndToEndThreadedTest, ThePhoneGetsTheDeckAndItsLaunchKeyStartsADesktopEntry) {
    const auto entry = writeLaunchEntry();
    const uint32_t generation = connectWithLaunchKey(entry);
    onPhone([phone = phone_, generation]() -> asio::awaitable<void> {
        co_await phone->send(DockPressMessage{0, generation, DockPressMessage::Kind::activate});
    });
    EXPECT_TRUE(waitUntil([&] { return launchCount() == 1; }));
}

TEST_F(EndToEndThreadedTest, ABurstOfLaunchPressesIsAnsweredPressByPressAndTheSessionLives) {
    connectWithLaunchKey(writeLaunchEntry());
    const int64_t generation = onHub([&] { return hub_->sessionGeneration(); });

    // The phone hammers the key, asking for the deck page after each press, while its heartbeats go on.
    BurstOptions burst;
    burst.presses = 100;
    // Time enough for every answer on a loaded machine: how fast they come is measured elsewhere.
    burst.answerBound = 60s;
    const BurstReport report =
        onPhone([phone = phone_,
                 burst]() -> asio::awaitable<BurstReport> { co_return co_await phone->pressBurst(burst); },
                burst.answerBound + kStepBound);
    EXPECT_EQ(report.presses, 100u);
    EXPECT_EQ(report.answered, 100u);
    // Each press carried out sends the keys' running marks.
    EXPECT_GE(report.marks, 100u);
    EXPECT_TRUE(report.connected);
    EXPECT_TRUE(waitUntil([&] { return launchCount() >= 1; }));
    // A press of the launch while it is still under way joins it rather than starting the app again.
    EXPECT_LT(launchCount(), burst.presses);
    EXPECT_EQ(onHub([&] { return hub_->activeSession() ? hub_->sessionGeneration() : -1; }), generation);
    onHub([&] {
        for (const auto& line : hub_->log()) {
            EXPECT_EQ(line.find("released all input"), std::string::npos) << line;
            EXPECT_EQ(line.find("ending session"), std::string::npos) << line;
        }
    });
}

TEST_F(EndToEndThreadedTest, ThePhoneGetsItsSlidersFromTheDesktopsTargets) {
    const PhoneKey key = pair(openPairingWindow());
    ASSERT_TRUE(listenerCameBackWithTheKey());
    auto states = std::make_shared<std::pair<std::mutex, std::vector<SliderStateMessage>>>();
    phone_->setPacketObserver([states](const Packet& packet, LocalTimestamp) {
        if (const auto* state = std::get_if<SliderStateMessage>(&packet.payload)) {
            std::lock_guard lock(states->first);
            states->second.push_back(*state);
        }
    });
    onPhone([phone = phone_, address = address(), key]() -> asio::awaitable<void> {
        co_await phone->connect(address, key);
    });
    // The session starts with the state of the two chosen columns, read from this desktop.
    std::optional<SliderStateMessage> first;
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(states->first);
        if (!states->second.empty()) first = states->second.front();
        return first.has_value();
    }));
    ASSERT_EQ(first->entries.size(), 2u);
    EXPECT_EQ(first->entries[0].kind, uint8_t(SliderSetMessage::Kind::brightness));
    EXPECT_EQ(first->entries[1].kind, uint8_t(SliderSetMessage::Kind::volume));
}

TEST_F(EndToEndThreadedTest, AForgottenPhonesKeyStopsAtOnceEvenWhileTheListenerStillHoldsIt) {
    const PhoneKey key = pair(openPairingWindow());
    ASSERT_TRUE(listenerCameBackWithTheKey());
    // An open window keeps the listener, and with it the forgotten phone's key, until it closes.
    const std::string code = openPairingWindow();
    onHub([&] {
        const PairedPeer peer = hub_->pairedDevices()[0];
        hub_->forget(peer);
    });
    // The keyring lets the phone go off the hub's thread.
    ASSERT_TRUE(waitUntil(
        [&] { return hubLoggedHere("a pairing window is open - keeping it, and its key, alive"); }));
    EXPECT_THROW(onPhone([phone = phone_, address = address(), key]() -> asio::awaitable<void> {
                     co_await phone->connect(address, key);
                 }),
                 PhoneError);
    EXPECT_TRUE(waitUntil(
        [&] { return hubLoggedHere("refused a link under the key of a phone that is no longer paired"); }));
    // Turned away before the handshake: the window spent no attempt on it.
    EXPECT_FALSE(hubLogged("refused: incorrect"));
    EXPECT_FALSE(onHub([&] { return bool(hub_->activeSession()); }));
    EXPECT_EQ(onHub([&] { return hub_->pairingCode(); }), code);
}

TEST_F(EndToEndThreadedTest, WrongCodesAreRefusedAndTheWindowLocksAfterFive) {
    const std::string code = openPairingWindow();
    const auto shown = PairingSecret::parse(code);
    ASSERT_TRUE(shown);

    // A code that is not the one shown never gets a link: the keys do not match.
    const std::string other = PairingKeys::generateSecret().displayString();
    try {
        pair(other);
        ADD_FAILURE() << "a wrong code paired";
    } catch (const PhoneError& e) {
        EXPECT_EQ(e.kind(), PhoneError::Kind::refused) << e.description();
    }
    EXPECT_EQ(onHub([&] { return hub_->pairingCode(); }), code);

    // Five wrong proofs each cost an attempt; the sixth, even with the right code, is refused.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const bool refused =
            onPhone([executor = phoneContext_.io().get_executor(), address = address(), desktop = desktopID(),
                     secret = *shown]() { return offerWrongProof(executor, address, desktop, secret); });
        EXPECT_TRUE(refused) << "attempt " << attempt;
        ASSERT_TRUE(waitUntil([&] { return !hub_->admittingLink(); }));
    }
    EXPECT_TRUE(hubLogged("refused: incorrect"));
    try {
        pair(code);
        ADD_FAILURE() << "the sixth attempt paired";
    } catch (const PhoneError& e) {
        EXPECT_EQ(e.kind(), PhoneError::Kind::refused) << e.description();
    }
    EXPECT_TRUE(waitUntil([&] { return hubLoggedHere("refused: tooManyAttempts"); }));
    EXPECT_TRUE(onHub([&] { return hub_->pairedDevices().empty(); }));
}

// A phone just paired that dials the port it paired on at once, before the listener restarts with its key,
// gets in: the listener took the key up as the pairing was saved. Here the hub's thread is held from the
// moment the phone hears it is paired until it has dialled, so that the dial always lands before that
// restart.
TEST_F(EndToEndThreadedTest, APhoneJustPairedThatDialsAtOnceIsNotToldItIsUnknown) {
    const std::string code = openPairingWindow();
    const DesktopAddress at = address();
    auto hold = std::make_shared<std::promise<void>>();
    const std::shared_future<void> release = hold->get_future().share();
    // Let go at the end of the test, whatever becomes of it.
    std::shared_ptr<void> letGo(nullptr, [hold](void*) { hold->set_value(); });
    auto holding = std::make_shared<std::atomic<bool>>(false);
    phone_->setPacketObserver(
        [main = main_.io().get_executor(), release, holding](const Packet& packet, LocalTimestamp) {
            const auto* ack = std::get_if<HelloAck>(&packet.payload);
            if (!ack || !ack->accepted) return;
            asio::post(main, [release, holding] {
                *holding = true;
                release.wait();
            });
        });
    const PhoneKey key = pair(code);
    const auto until = std::chrono::steady_clock::now() + kStepBound;
    while (!*holding && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(*holding);

    const std::string dialled =
        onPhone([executor = phoneContext_.io().get_executor(), at, key]() -> asio::awaitable<std::string> {
            MonotonicClock clock;
            try {
                auto link = co_await SocketDialer::connect(executor, clock, at.host, at.port,
                                                           DialSecurity::psk(PairingKeys::linkKey(key.key)),
                                                           5s, false);
                co_await link->abort();
                co_return std::string("linked");
            } catch (...) {
                co_return describeError(std::current_exception());
            }
        });
    EXPECT_EQ(dialled, "linked");
    letGo.reset();
    EXPECT_TRUE(listenerCameBackWithTheKey());
}

} // namespace
} // namespace velto
