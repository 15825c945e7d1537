// At quit the application unwinds every deck press still waiting on a desktop call off the GUI thread, while
// the call itself runs on: the call must own what it reads, and a call the press would start after the
// unwinding began is not made. Each case runs in the application's quit order (endApplication) on its real
// main context, with a port that holds the call past the first drain and reads what it was given only after
// the press is gone.

#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoMac/app/QtMainContext.h"
#include "VeltoMacKit/actions/DeckOperationRunner.h"
#include "VeltoMacKit/actions/ExitActionExecutor.h"
#include "platform/linux/apps/GioAppOpener.h"
#include "tests/support/FakeDeckDesktop.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace velto {
namespace {

using namespace std::chrono_literals;

// Holds the ports' calls until it lets them through (20 s at most), and keeps what each read after.
class Gate {
public:
    void hold() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.wait_for(lock, 20s, [&] { return passed_ < allowed_; });
        ++passed_;
    }
    void note(std::string line) {
        std::lock_guard lock(mutex_);
        notes_.push_back(std::move(line));
    }
    void letThrough(int calls) {
        {
            std::lock_guard lock(mutex_);
            allowed_ += calls;
        }
        changed_.notify_all();
    }
    int arrived() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    std::vector<std::string> notes() const {
        std::lock_guard lock(mutex_);
        return notes_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0, passed_ = 0, allowed_ = 0;
    std::vector<std::string> notes_;
};

class HeldLauncher final : public ProcessLauncher {
public:
    explicit HeldLauncher(std::shared_ptr<Gate> gate)
        : gate_(std::move(gate)) {}
    void launch(const std::string& executable, const std::vector<std::string>& arguments) override {
        gate_->hold();
        gate_->note("launch " + executable + " " + test::joined(arguments));
    }
    bool isExecutableFile(const std::string&) override { return true; }

private:
    std::shared_ptr<Gate> gate_;
};

class HeldOpener final : public test::QuietAppOpener {
public:
    explicit HeldOpener(std::shared_ptr<Gate> gate)
        : gate_(std::move(gate)) {}
    Failure openApplication(const std::string& path) override {
        gate_->hold();
        gate_->note("open " + path);
        return std::nullopt;
    }

private:
    std::shared_ptr<Gate> gate_;
};

// One app with one process, 4242.
class HeldApplications final : public DesktopApplications {
public:
    explicit HeldApplications(std::shared_ptr<Gate> gate)
        : gate_(std::move(gate)) {}
    std::optional<std::string> frontmostBundleID() override { return std::nullopt; }
    std::vector<Instance> running(const std::string& bundleID) override {
        gate_->hold();
        gate_->note("running " + bundleID);
        return {{4242, true}};
    }
    void hide(int32_t) override {}
    bool terminate(int32_t processID) override {
        gate_->note("quit " + std::to_string(processID));
        return true;
    }
    void hideOthers() override {}

private:
    std::shared_ptr<Gate> gate_;
};

// The hub's part that carries out presses.
struct Presses {
    Presses(DeckDesktop desktop, SleepClock& clock, std::string entry)
        : runner(std::move(desktop), clock, [](const std::string&) {})
        , exits(runner, {})
        , entry(std::move(entry)) {}
    DeckOperationRunner runner;
    ExitActionExecutor exits;
    // A desktop entry that GIO can launch.
    std::string entry;
};

struct Case {
    std::string name;
    std::function<asio::awaitable<void>(Presses&)> press;
    // Opened by the real GIO opener, whose bringing forward is held; else by a held fake.
    bool throughGio = false;
    // Calls let through before the refusal: the press resumes from them just after it.
    int before = 0;
    // What the held calls read, once let through after the press was unwound.
    std::vector<std::string> read;
};

DeckCommandAction command(std::string executable, std::vector<std::string> arguments) {
    DeckCommandAction action;
    action.executable = UnicodeText(std::move(executable));
    for (auto& argument : arguments)
        action.arguments.push_back(UnicodeText(std::move(argument)));
    return action;
}

// Waits until the calls' one thread has run everything queued there so far.
bool pastQueuedCalls(const OffThreadCalls& calls) {
    auto past = std::make_shared<std::promise<void>>();
    asio::post(calls.executor(), [past] { past->set_value(); });
    return past->get_future().wait_for(20s) == std::future_status::ready;
}

class DeckCallAtQuitThreadedTest : public ::testing::TestWithParam<Case> {};

TEST_P(DeckCallAtQuitThreadedTest, TheCallOwnsWhatItReadsAndNoneStartsAfterTheRefusal) {
    const Case& c = GetParam();
    test::ScopedTemporaryDirectory folder;
    const auto entry = folder.path() / "velto-held.desktop";
    const auto opened = folder.path() / "opened";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Held\nExec=touch " << opened.string()
                         << "\n";

    QtMainContext main;
    MonotonicClock clock;
    test::FakeDeckDesktop fakes(clock);
    auto gate = std::make_shared<Gate>();
    auto calls = std::make_shared<OffThreadCalls>(1);
    auto presses = [&] {
        DeckDesktop desktop = fakes.ports();
        desktop.applications = std::make_shared<HeldApplications>(gate);
        desktop.processes = std::make_shared<HeldLauncher>(gate);
        if (c.throughGio) {
            auto bringForward = [gate](const std::string& id) {
                gate->hold();
                gate->note("forward " + id);
                return false;
            };
            desktop.opener = std::make_shared<GioAppOpener>(GioAppOpener::Options{bringForward});
        } else {
            desktop.opener = std::make_shared<HeldOpener>(gate);
        }
        // As the application's: the last copy of the desktop stops the calls, waiting for one under way.
        desktop.offThread = OffThreadCalls::stoppingHandle(calls);
        return std::make_unique<Presses>(std::move(desktop), clock, entry.string());
    }();
    asio::co_spawn(main.get_executor(), c.press(*presses), asio::detached);

    // endApplication: the first drain runs out while the call is held.
    main.drain(2s);
    ASSERT_EQ(gate->arrived(), 1) << "the press did not reach the desktop";
    if (c.before > 0) {
        gate->letThrough(c.before);
        // The press's resumption now waits in the main context's queue.
        ASSERT_TRUE(pastQueuedCalls(*calls));
    }
    refuseResumptions(main);
    main.drainOwnWork(0ms);
    main.drain(500ms);
    // The held calls end now and read what they were given, as does any call started since; then the hub's
    // part goes.
    gate->letThrough(1000);
    ASSERT_TRUE(pastQueuedCalls(*calls));
    presses.reset();
    main.close();

    EXPECT_EQ(gate->notes(), c.read);
    if (c.throughGio) {
        EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(opened); }, 10s));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeckCallAtQuitThreadedTest,
    ::testing::Values(
        Case{"ProcessLaunch",
             [](Presses& p) {
                 std::vector<std::string> arguments{"--fast", "x y"};
                 return p.runner.runProcess("/opt/tool", std::move(arguments));
             },
             false,
             0,
             {"launch /opt/tool [--fast] [x y]"}},
        Case{"CommandOfAnExitAction",
             [](Presses& p) {
                 return p.exits.perform(DeckExitAction::command(command("/opt/tool", {"--fast"})),
                                        std::string("org.example.Held"), p.entry);
             },
             false,
             0,
             {"launch /opt/tool [--fast]"}},
        Case{"AppOpen",
             [](Presses& p) { return p.runner.openApplication(p.entry); },
             true,
             0,
             {"forward velto-held"}},
        Case{"TwoAppLaunchResumedAfterTheRefusal",
             [](Presses& p) {
                 DeckOperation launch;
                 launch.kind = DeckOperation::Kind::launchApps;
                 launch.appPaths = {UnicodeText("/apps/a.desktop"), UnicodeText("/apps/b.desktop")};
                 return p.runner.perform(std::move(launch));
             },
             false,
             1,
             {"open /apps/a.desktop"}},
        Case{"QuitStepOfAnExitAction",
             [](Presses& p) {
                 return p.exits.perform(DeckExitAction::quit(), std::string("org.example.Held"), p.entry);
             },
             false,
             0,
             {"running org.example.Held", "quit 4242"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
} // namespace velto
