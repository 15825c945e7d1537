// The hub on the real desktop services in a Wayland session: input through the desktop portal (the real
// xdg-desktop-portal with the test backend behind it) and a simulated phone in the same process. The desktop
// ends the portal session in the middle of a drag, or the session ends in the ways a desktop's answers and
// restarts end it; asking again brings a new session with nothing held.

#include "VeltoMac/DesktopServices.h"
#include "platform/linux/DesktopHotKeyProvider.h"
#include "platform/linux/input/LinuxInputBackend.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/PortalTestBackend.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"
#include "tests/support/ThreadedContext.h"
#include "tools/PhoneSimulator.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Call = test::PortalTestBackend::Call;
using Consent = test::PortalTestBackend::Consent;
constexpr auto kStepBound = 20s;
// How long a set-up may wait for the desktop's answer here before Ask Again is offered.
constexpr auto kAnswerBound = 1500ms;

// What goes over the bus to the portal, and its names coming and going, as dbus-monitor sees them: the
// calls a program makes, whether or not anything behind the portal receives them.
class PortalTraffic {
public:
    struct Message {
        std::string header; // "method call time=… member=NotifyPointerMotion"
        std::vector<std::string> arguments;
        bool is(const std::string& member) const {
            return header.find("member=" + member) != std::string::npos;
        }
    };

    PortalTraffic(const std::string& busAddress, const std::filesystem::path& folder)
        : log_(folder / "portal-traffic.log") {
        const std::string monitor = test::findProgram("dbus-monitor");
        if (monitor.empty()) return;
        pid_ =
            test::startProcess({monitor, "--address", busAddress,
                                "type='method_call',interface='org.freedesktop.portal.RemoteDesktop'",
                                "type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged'"},
                               log_.string());
        // It shows its own name first: from then on it sees everything.
        for (int i = 0; i < 400 && messages().empty(); ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~PortalTraffic() { test::stopProcess(pid_); }
    bool isWatching() const { return pid_ > 0 && !messages().empty(); }

    std::vector<Message> messages() const {
        std::vector<Message> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            if (line.front() != ' ')
                out.push_back({line, {}});
            else if (!out.empty())
                out.back().arguments.push_back(line);
        }
        return out;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

bool isNotify(const Call& c) {
    return c.member.starts_with("Notify");
}

class PortalSessionThreadedTest : public ::testing::Test {
protected:
    template <typename F> auto onHub(F f) {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        asio::post(main_.io(), [task] { (*task)(); });
        if (result.wait_for(kStepBound) != std::future_status::ready) throw std::runtime_error("hub hangs");
        return result.get();
    }
    template <typename F> bool waitUntil(F condition) {
        const auto deadline = std::chrono::steady_clock::now() + kStepBound;
        while (!onHub(condition)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool logged(const std::string& text) {
        return std::ranges::any_of(capture_->texts("poster"),
                                   [&](const std::string& line) { return line.starts_with(text); });
    }
    // On the hub.
    bool hasLogLine(const std::string& text) {
        return std::ranges::any_of(hub_->log(),
                                   [&](const std::string& line) { return line.ends_with(text); });
    }
    bool hubLogged(const std::string& text) {
        return onHub([&] { return hasLogLine(text); });
    }
    template <typename T> std::future<T> onPhone(std::function<asio::awaitable<T>()> f) {
        return asio::co_spawn(phoneContext_.io(), std::move(f), asio::use_future);
    }
    std::future<StreamReport> play(GestureScript script) {
        return onPhone<StreamReport>([phone = phone_, script]() -> asio::awaitable<StreamReport> {
            co_return co_await phone->stream(script, 120);
        });
    }

    void SetUp() override {
        if (!desktop_.failure().empty()) GTEST_SKIP() << desktop_.failure();
        LinuxInputBackend::Environment environment;
        environment.waylandDisplay = "wayland-velto-test";
        environment.uinputPath = "/nonexistent/uinput";
        environment.portal.connection.busAddress = desktop_.busAddress();
        environment.portal.desktopBackends = {test::PortalTestBackend::kBusName};
        environment.portal.answerBound = kAnswerBound;
        desktop_.backend().setConsent(consent_, devices_);
        // GNOME's own shortcuts, so that a swipe posts its workspace keys.
        injector_ = LinuxInputBackend::make(
            std::make_shared<DesktopHotKeyProvider>(DesktopHotKeyProvider::Desktop::gnome, nullptr),
            environment);

        DesktopServices::Options options;
        options.mainExecutor = main_.io().get_executor();
        options.networkExecutor = network_.io().get_executor();
        options.arguments = {"velto-mac"};
        options.stateDirectory = state_.path();
        options.bindHost = "127.0.0.1";
        options.advertise = false;
        options.injector = injector_;
        onHub([&] {
            hub_ = VeltoServer::create(DesktopServices::ports(std::move(options)));
            hub_->start();
        });
        const bool grants = consent_ == Consent::grant && (devices_ & PortalRemoteDesktop::kPointer);
        ASSERT_TRUE(
            waitUntil([&] { return hub_->hasAcceptTask() && (hub_->permissionGranted() || !grants); }));
        // The phone dials and handshakes within the steps' bound: a loaded machine's ASan build can take
        // longer than a real phone's few seconds, which this suite does not test.
        PhoneOptions phoneOptions;
        phoneOptions.dialTimeout = kStepBound;
        phoneOptions.handshakeTimeout = kStepBound;
        phone_ = PhoneSimulator::make(phoneContext_.io().get_executor(), phoneOptions);

        const auto code = onHub([&] {
            hub_->beginPairing();
            return hub_->pairingCode().value_or("");
        });
        const DesktopAddress address{"127.0.0.1", onHub([&] { return hub_->listener()->controlPort(); })};
        const auto desktop = onHub([&] { return hub_->deviceID(); });
        auto paired =
            onPhone<PhoneKey>([phone = phone_, address, desktop, code]() -> asio::awaitable<PhoneKey> {
                co_return co_await phone->pair(address, desktop, code);
            });
        ASSERT_EQ(paired.wait_for(kStepBound), std::future_status::ready);
        const PhoneKey key = paired.get();
        // The pairing link ends with the phone's goodbye; until the listener is back with the new key, a
        // connection is refused as from an unknown phone.
        ASSERT_TRUE(waitUntil([&] {
            return hasLogLine("starting with 1 paired device(s)") && hub_->hasAcceptTask() &&
                   !hub_->activeSession();
        }));
        const DesktopAddress again{"127.0.0.1", onHub([&] { return hub_->listener()->controlPort(); })};
        auto connected = onPhone<void>(
            [phone = phone_, again, key]() -> asio::awaitable<void> { co_await phone->connect(again, key); });
        ASSERT_EQ(connected.wait_for(kStepBound), std::future_status::ready);
        connected.get();
        ASSERT_TRUE(waitUntil([&] { return hub_->activeSession() != nullptr; }));
    }

    void TearDown() override {
        if (phone_) {
            onPhone<void>([phone = phone_]() -> asio::awaitable<void> {
                co_await phone->disconnect();
            }).wait_for(kStepBound);
            asio::post(phoneContext_.io(), [phone = std::move(phone_)]() mutable { phone.reset(); });
        }
        if (hub_) {
            onHub([&] { hub_->stop(); });
            waitUntil([&] { return !hub_->listener() && !hub_->activeSession(); });
            onHub([&] { hub_.reset(); });
        }
        for (test::ThreadedContext* context : {&phoneContext_, &network_, &main_})
            context->release();
        for (test::ThreadedContext* context : {&phoneContext_, &network_, &main_})
            context->finish(5000ms);
    }

    // First, so that it outlasts every thread that logs.
    test::ScopedLogCapture capture_;
    // How the first Start is answered.
    Consent consent_ = Consent::grant;
    uint32_t devices_ = PortalRemoteDesktop::kKeyboard | PortalRemoteDesktop::kPointer;
    test::PortalTestDesktop desktop_;
    test::ScopedTemporaryDirectory state_;
    std::shared_ptr<InputInjector> injector_;
    test::ThreadedContext main_;
    test::ThreadedContext network_;
    test::ThreadedContext phoneContext_;
    std::shared_ptr<VeltoServer> hub_;
    std::shared_ptr<PhoneSimulator> phone_;
};

TEST_F(PortalSessionThreadedTest, ASessionTheDesktopEndsMidDragReleasesEverythingAndAskingAgainStartsClean) {
    auto& backend = desktop_.backend();
    const std::string firstSession = backend.calls("Start").at(0).session;
    auto drag = play(GestureScript{{GestureScript::Drag{{240, 0}, 1500ms}}});
    ASSERT_TRUE(backend.waitFor([](const std::vector<Call>& calls) {
        return std::ranges::any_of(calls, [](const Call& c) {
            return c.member == "NotifyPointerButton" && c.numbers == std::vector<double>{BTN_LEFT, 1};
        });
    }));
    ASSERT_TRUE(backend.closeSession());

    // The panel's card shows why, with its button to ask again; the session holds nothing any more.
    ASSERT_TRUE(waitUntil([&] { return !hub_->permissionGranted(); }));
    EXPECT_TRUE(hubLogged("Accessibility lost - The desktop ended Velto\u2019s remote control session."));
    EXPECT_TRUE(onHub([&] { return hub_->canRequestInputAccess() && !hub_->isHoldingInput(); }));
    EXPECT_EQ(onHub([&] { return hub_->inputAccessProblem(); }),
              "The desktop ended Velto\u2019s remote control session.");
    ASSERT_EQ(drag.wait_for(kStepBound), std::future_status::ready);
    drag.get();

    onHub([&] { hub_->requestInputAccess(); });
    ASSERT_TRUE(waitUntil([&] { return hub_->permissionGranted(); }));
    EXPECT_TRUE(hubLogged("Accessibility granted"));
    const auto starts = backend.calls("Start");
    ASSERT_EQ(starts.size(), 2u);
    const std::string secondSession = starts[1].session;
    EXPECT_NE(secondSession, firstSession);

    auto click = play(GestureScript{{GestureScript::Click{MouseButton::left}}});
    ASSERT_EQ(click.wait_for(kStepBound), std::future_status::ready);
    click.get();
    ASSERT_TRUE(backend.waitFor([&](const std::vector<Call>& calls) {
        return std::ranges::count_if(calls, [&](const Call& c) {
                   return c.session == secondSession && c.member == "NotifyPointerButton";
               }) >= 2;
    }));
    // The new session's first input is the click's press: no stale release, and no key left down before it.
    std::vector<Call> second;
    for (auto& c : backend.calls())
        if (c.session == secondSession && c.member.starts_with("Notify")) second.push_back(std::move(c));
    std::vector<std::vector<double>> buttons;
    for (const auto& c : second) {
        EXPECT_NE(c.member, "NotifyKeyboardKeycode");
        if (c.member == "NotifyPointerButton") buttons.push_back(c.numbers);
    }
    EXPECT_EQ(buttons, (std::vector<std::vector<double>>{{BTN_LEFT, 1}, {BTN_LEFT, 0}}));
}

// The ways a session ends, or never starts, other than the desktop's Closed signal: each is told in the log
// and the card, with Ask Again, and nothing goes into the ended session.
struct Ending {
    const char* name;
    Consent consent;
    uint32_t devices;
    // Ends the live session while the phone streams; none where the first answer is the ending.
    void (*end)(test::PortalTestDesktop&);
    // The poster's log line that tells it.
    const char* logged;
    // The card's detail.
    const char* card;
    // Whether the hub had input and lost it (its log says so).
    bool lost;
};

std::ostream& operator<<(std::ostream& out, const Ending& e) {
    return out << e.name;
}

class PortalSessionEndingThreadedTest : public PortalSessionThreadedTest,
                                        public ::testing::WithParamInterface<Ending> {
protected:
    PortalSessionEndingThreadedTest() {
        consent_ = GetParam().consent;
        devices_ = GetParam().devices;
    }
};

TEST_P(PortalSessionEndingThreadedTest, SaysWhyOffersAskAgainAndPostsNothingIntoTheEndedSession) {
    const Ending& e = GetParam();
    const PortalTraffic traffic(desktop_.busAddress(), state_.path());
    ASSERT_TRUE(traffic.isWatching()) << "dbus-monitor did not start";
    std::string ended;
    size_t endedAt = 0; // calls of the backend that outlasts the end, from which on none is for `ended`
    if (e.end) {
        ended = desktop_.backend().calls("Start").at(0).session;
        auto drag = play(GestureScript{{GestureScript::Drag{{400, 0}, 2000ms}}});
        ASSERT_TRUE(desktop_.backend().waitFor([](const std::vector<Call>& calls) {
            return std::ranges::count_if(calls,
                                         [](const Call& c) { return c.member == "NotifyPointerMotion"; }) > 3;
        }));
        e.end(desktop_);
        ASSERT_TRUE(waitUntil([&] { return !hub_->permissionGranted(); }));
        endedAt = desktop_.backend().calls().size();
        // A frontend that hung takes calls again: what was queued for the ended session must not follow.
        desktop_.resumeFrontend();
        ASSERT_EQ(drag.wait_for(kStepBound), std::future_status::ready);
        drag.get();
    } else if (e.consent == Consent::later) {
        ASSERT_TRUE(desktop_.backend().waitForCall("Start"));
        ended = desktop_.backend().calls("Start").at(0).session;
    }

    // The log and the card tell it, and the card offers to ask again.
    ASSERT_TRUE(waitUntil([&] { return hub_->canRequestInputAccess(); })) << e.name;
    // The line is written once the portal's lock is let go, which may be just after the state is read.
    EXPECT_TRUE(waitUntil([&] { return logged(e.logged); })) << e.name;
    EXPECT_EQ(onHub([&] { return hub_->inputAccessProblem(); }), e.card);
    EXPECT_EQ(hubLogged(std::string("Accessibility lost - ") + e.card), e.lost);
    // Nothing is held once the phone's gesture is over.
    EXPECT_TRUE(waitUntil([&] { return !hub_->isHoldingInput(); }));
    if (e.devices == PortalRemoteDesktop::kPointer) {
        // Only what was granted is posted: the swipe's shortcut goes nowhere, and nothing is refused. The
        // session lives until it is asked again.
        EXPECT_TRUE(onHub([&] { return hub_->permissionGranted(); }));
        auto swipe = play(GestureScript{{GestureScript::Swipe{SwipeAxis::horizontal, 1.0, 400ms}}});
        ASSERT_EQ(swipe.wait_for(kStepBound), std::future_status::ready);
        swipe.get();
        // A fixed deck key's workspace shortcut cannot be typed: the phone hears that it failed.
        auto acks = std::make_shared<std::pair<std::mutex, std::vector<DeckActionAck>>>();
        phone_->setPacketObserver([acks](const Packet& packet, LocalTimestamp) {
            if (const auto* ack = std::get_if<DeckActionAck>(&packet.payload)) {
                std::lock_guard lock(acks->first);
                acks->second.push_back(*ack);
            }
        });
        auto press = onPhone<void>([phone = phone_]() -> asio::awaitable<void> {
            co_await phone->send(DeckAction{2, {0, 1}});
        });
        ASSERT_EQ(press.wait_for(kStepBound), std::future_status::ready);
        press.get();
        const auto answered = [&] {
            std::lock_guard lock(acks->first);
            return !acks->second.empty();
        };
        for (auto bound = std::chrono::steady_clock::now() + kStepBound;
             !answered() && std::chrono::steady_clock::now() < bound;)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(answered());
        {
            std::lock_guard lock(acks->first);
            EXPECT_FALSE(acks->second.front().succeeded);
        }
        ended = desktop_.backend().calls("Start").at(0).session;
        endedAt = desktop_.backend().calls().size();
    }
    if (e.consent == Consent::grant && e.devices == 0) {
        // Sharing without remote control is not kept.
        ended = desktop_.backend().calls("Start").at(0).session;
        ASSERT_TRUE(desktop_.backend().waitFor([&](const std::vector<Call>& calls) {
            return std::ranges::any_of(
                calls, [&](const Call& c) { return c.member == "Session.Close" && c.session == ended; });
        }));
    }

    // Asking again brings input back, end to end.
    desktop_.backend().setConsent(Consent::grant);
    onHub([&] { hub_->requestInputAccess(); });
    ASSERT_TRUE(waitUntil([&] { return hub_->permissionGranted() && hub_->inputAccessProblem().empty(); }))
        << onHub([&] { return hub_->inputAccessProblem(); });
    const auto starts = desktop_.backend().calls("Start");
    const std::string fresh = starts.back().session;
    EXPECT_NE(fresh, ended);
    auto gesture = play(GestureScript{
        {GestureScript::Click{MouseButton::left}, GestureScript::Swipe{SwipeAxis::horizontal, 1.0, 400ms}}});
    ASSERT_EQ(gesture.wait_for(kStepBound), std::future_status::ready);
    gesture.get();
    ASSERT_TRUE(desktop_.backend().waitFor([&](const std::vector<Call>& calls) {
        return std::ranges::any_of(
            calls, [&](const Call& c) { return c.session == fresh && c.member == "NotifyKeyboardKeycode"; });
    }));
    const auto calls = desktop_.backend().calls();
    EXPECT_TRUE(std::ranges::any_of(
        calls, [&](const Call& c) { return c.session == fresh && c.member == "NotifyPointerButton"; }));
    // Behind the portal: at most the one call that was already on its way when the session ended (a hung
    // frontend hands it on once it goes on).
    EXPECT_LE(std::count_if(calls.begin() + std::ptrdiff_t(std::min(endedAt, calls.size())), calls.end(),
                            [&](const Call& c) { return isNotify(c) && c.session == ended; }),
              1);
    // Nor did any leave the program for it once it had ended (a portal name left the bus, or else the new
    // session started), though the frontend takes them silently or refuses them.
    const auto messages = traffic.messages();
    const auto endsIt = [&](const PortalTraffic::Message& m) {
        return m.is("NameOwnerChanged") && m.arguments.size() == 3 && m.arguments[2].ends_with("\"\"") &&
               (m.arguments[0].find("org.freedesktop.portal.Desktop") != std::string::npos ||
                m.arguments[0].find(test::PortalTestBackend::kBusName) != std::string::npos);
    };
    auto end = std::ranges::find_if(messages, endsIt);
    if (end == messages.end())
        end = std::find_if(messages.rbegin(), messages.rend(), [](const auto& m) {
                  return m.is("Start");
              }).base();
    ASSERT_NE(end, messages.begin());
    const auto stale = std::count_if(end, messages.end(), [&](const PortalTraffic::Message& m) {
        return m.is("Notify") && !m.arguments.empty() && m.arguments[0].find(ended) != std::string::npos;
    });
    EXPECT_EQ(stale, 0) << "calls for the ended session after its end";
    // Only the granted devices were ever posted to, and nothing was sent where the portal refused it.
    for (const auto& c : calls) {
        if (c.session == ended) {
            EXPECT_NE(c.member, "NotifyKeyboardKeycode") << e.name;
        }
    }
    for (const auto& line : capture_->texts("poster"))
        EXPECT_EQ(line.find("refused:"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortalSessionEndingThreadedTest,
    ::testing::Values(
        Ending{"no devices", Consent::grant, 0, nullptr,
               "remote desktop portal: refused (the desktop granted no pointer",
               "The desktop allowed Velto no pointer. Ask Again and turn on \u201cAllow remote "
               "interaction\u201d "
               "in its dialog.",
               false},
        Ending{"pointer only", Consent::grant, PortalRemoteDesktop::kPointer, nullptr,
               "remote desktop portal: started (devices pointer, no keyboard",
               "The desktop allowed Velto the pointer but not the keyboard, so keys, shortcuts and swipes do "
               "nothing. Ask Again and allow the keyboard too.",
               false},
        Ending{"frontend restarted", Consent::grant, 3,
               [](test::PortalTestDesktop& desktop) {
                   // It hangs first, so that the stream's input queues for it, then restarts.
                   desktop.pauseFrontend();
                   std::this_thread::sleep_for(300ms);
                   ASSERT_TRUE(desktop.startFrontend()) << desktop.frontendLog();
               },
               "remote desktop portal: closed (org.freedesktop.portal.Desktop left the bus)",
               "The desktop portal stopped, which ended Velto\u2019s remote control session.", true},
        Ending{"desktop backend gone", Consent::grant, 3,
               [](test::PortalTestDesktop& desktop) {
                   // The frontend hangs meanwhile, so that the stream's input queues for the session.
                   desktop.pauseFrontend();
                   std::this_thread::sleep_for(300ms);
                   desktop.stopBackend();
                   ASSERT_TRUE(desktop.startBackend());
               },
               "remote desktop portal: closed (org.freedesktop.impl.portal.desktop.veltotest left the bus)",
               "The desktop portal stopped, which ended Velto\u2019s remote control session.", true},
        Ending{"start never answered", Consent::later, 3, nullptr,
               "remote desktop portal: starting (no answer after 1.5 s)",
               "The desktop\u2019s dialog has not answered. If it is not on screen, Ask Again.", false}),
    [](const ::testing::TestParamInfo<Ending>& info) {
        std::string name = info.param.name;
        std::ranges::replace(name, ' ', '_');
        return name;
    });

} // namespace
} // namespace velto
