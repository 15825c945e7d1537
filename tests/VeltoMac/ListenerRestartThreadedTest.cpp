// The hub on the desktop services with a fixed control port, as `velto-mac --port N` runs it: every restart
// (after a pairing, a cancelled window, a forgotten phone) listens on the same port again. The hub and its
// sockets share one thread here, so the old listener's socket gets no turn to close between the stop and the
// new bind unless the stop closes it itself.

#include "VeltoMac/DesktopServices.h"
#include "tests/support/RecordingInjector.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tools/PhoneSimulator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;

// An io_context run by a thread of its own until the fixture ends.
struct RunningContext {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~RunningContext() {
        work.reset();
        io.stop();
        thread.join();
    }
};

uint16_t freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

class ListenerRestartThreadedTest : public ::testing::Test {
protected:
    template <typename F> auto onHub(F f) {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        asio::post(hubContext_.io, [task] { (*task)(); });
        if (result.wait_for(20s) != std::future_status::ready) throw std::runtime_error("hub hangs");
        return result.get();
    }
    template <typename F> bool waitUntil(F condition) {
        for (int i = 0; i < 2000; ++i, std::this_thread::sleep_for(5ms))
            if (onHub(condition)) return true;
        return false;
    }
    // Runs `change` (from this thread) and waits until a new listener is accepting on the fixed port.
    template <typename F> void expectRestart(const char* what, F change) {
        SCOPED_TRACE(what);
        // Held, so that the next listener cannot take its address and look like the old one.
        const auto before = onHub([&] { return hub_->listener(); });
        change();
        ASSERT_TRUE(waitUntil([&] {
            return hub_->failure() || (hub_->listener() && hub_->listener() != before &&
                                       hub_->hasAcceptTask() && !hub_->activeSession());
        }));
        onHub([&] {
            EXPECT_FALSE(hub_->failure()) << hub_->log().back();
            ASSERT_TRUE(hub_->listener());
            EXPECT_EQ(hub_->listener()->controlPort(), port_);
        });
    }

    void SetUp() override {
        DesktopServices::Options options;
        options.mainExecutor = hubContext_.io.get_executor();
        options.arguments = {"velto-mac"};
        options.controlPort = port_;
        options.stateDirectory = state_.path();
        options.bindHost = "127.0.0.1";
        options.advertise = false;
        options.injector = std::make_shared<test::RecordingInjector>();
        onHub([&] {
            hub_ = VeltoServer::create(DesktopServices::ports(std::move(options)));
            hub_->start();
        });
        ASSERT_TRUE(waitUntil([&] { return hub_->hasAcceptTask(); }));
        phone_ = PhoneSimulator::make(phoneContext_.io.get_executor());
    }
    void TearDown() override {
        onHub([&] {
            if (hub_->pairingCode()) hub_->cancelPairing();
            hub_->stop();
        });
        waitUntil([&] { return !hub_->listener() && !hub_->activeSession(); });
        onHub([&] { hub_.reset(); });
        asio::post(phoneContext_.io, [phone = std::move(phone_)]() mutable { phone.reset(); });
    }

    const uint16_t port_ = freePort();
    test::ScopedTemporaryDirectory state_;
    RunningContext hubContext_;
    RunningContext phoneContext_;
    std::shared_ptr<VeltoServer> hub_;
    std::shared_ptr<PhoneSimulator> phone_;
};

TEST_F(ListenerRestartThreadedTest, PairingCancelAndForgetRestartsKeepTheFixedPort) {
    const DesktopAddress address{"127.0.0.1", port_};
    const IdempotencyKey desktop = onHub([&] { return hub_->deviceID(); });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The restart after a pairing waits for the end of the pairing session.
        expectRestart("pairing", [&] {
            const std::string code = onHub([&] {
                hub_->beginPairing();
                return hub_->pairingCode().value_or("");
            });
            auto pairing =
                asio::co_spawn(phoneContext_.io, phone_->pair(address, desktop, code), asio::use_future);
            ASSERT_EQ(pairing.wait_for(20s), std::future_status::ready);
            pairing.get();
        });
        ASSERT_EQ(onHub([&] { return hub_->pairedDevices().size(); }), 1u);
        expectRestart("cancel", [&] {
            onHub([&] {
                hub_->beginPairing();
                hub_->cancelPairing();
            });
        });
        expectRestart("forget", [&] { onHub([&] { hub_->forget(hub_->pairedDevices().at(0)); }); });
    }
}

} // namespace
} // namespace velto
