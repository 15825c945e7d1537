// The hub on the real desktop services in a Wayland session: input through the desktop portal (the real
// xdg-desktop-portal with the test backend behind it) and a simulated phone in the same process. The desktop
// ends the portal session in the middle of a drag; asking again brings a new session with nothing held.

#include "VeltoMac/DesktopServices.h"
#include "platform/linux/LinuxInputBackend.h"
#include "tests/support/FakeHotKeyProvider.h"
#include "tests/support/PortalTestBackend.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/ThreadedContext.h"
#include "tools/PhoneSimulator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Call = test::PortalTestBackend::Call;
constexpr auto kStepBound = 20s;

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
    bool hubLogged(const std::string& text) {
        return onHub([&] {
            return std::ranges::any_of(hub_->log(),
                                       [&](const std::string& line) { return line.ends_with(text); });
        });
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
        injector_ = LinuxInputBackend::make(std::make_shared<test::FakeHotKeyProvider>(), environment);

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
        ASSERT_TRUE(waitUntil([&] { return hub_->hasAcceptTask() && hub_->permissionGranted(); }));
        phone_ = PhoneSimulator::make(phoneContext_.io().get_executor());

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
        ASSERT_TRUE(waitUntil([&] {
            return hub_->pairedDevices().size() == 1 && hub_->hasAcceptTask() && !hub_->activeSession();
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

} // namespace
} // namespace velto
