// The application's own GUI thread (the hub's main context under Qt's event loop) while an outside service
// stalls under what it does there: the X server and its window manager frozen under deck presses, the session
// bus frozen under the overview check before an app opens, and the system bus frozen under the panel's Local
// Network card. Deck keys are pressed through the hub's press path on the real desktop ports. For each, the
// test freezes the service, has the GUI thread start the work, and checks that the thread goes on serving
// other work while the service is still frozen. A timer on that thread records how late it got; the figure
// is printed, not checked. (The services the other parts use are frozen in the hub's own suite.)

#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoMac/DesktopDeck.h"
#include "VeltoMac/app/LocalNetworkCard.h"
#include "VeltoMac/app/QtMainContext.h"
#include "VeltoMacKit/hub/DeckPressActions.h"
#include "platform/linux/DesktopOverlayProbe.h"
#include "platform/linux/process/ProcRunningApplications.h"
#include "tests/support/OpenboxDesktop.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/QtTestLoop.h"
#include "tests/support/RecordingInjector.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/SurfaceFakes.h"
#include "tests/support/TestProcess.h"

#include <QTimer>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace velto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long each service stays frozen: longer than any of their own timeouts would let a caller wait.
constexpr auto kFrozen = 3s;
// How long work posted to the GUI thread may take to run there while it is free.
constexpr auto kServed = 2s;
const std::string kMenuApp = "org.example.VeltoMenuTest";

// The application's GUI thread: this one, running Qt's event loop with the hub's main context on it, and a
// timer there every 5 ms that notes how late it fires.
class GuiThread {
public:
    GuiThread() {
        tick_.setSingleShot(true);
        tick_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick_, &QTimer::timeout, [this] { ticked(); });
        due_ = Clock::now();
        arm();
    }
    asio::any_io_executor executor() { return main_.get_executor(); }

    // Runs `work` there, after what is queued already.
    void post(std::function<void()> work) { asio::post(main_.get_executor(), std::move(work)); }
    void spawn(std::function<asio::awaitable<void>()> work) {
        asio::co_spawn(
            main_.get_executor(), [work]() -> asio::awaitable<void> { co_await work(); }, asio::detached);
    }
    std::chrono::milliseconds worstLateness() const { return worst_; }
    void resetLateness() { worst_ = 0ms; }

private:
    void arm() {
        due_ += 5ms;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due_ - Clock::now());
        tick_.start(int(std::max<int64_t>(0, wait.count())));
    }
    void ticked() {
        const auto now = Clock::now();
        worst_ = std::max(worst_, std::chrono::duration_cast<std::chrono::milliseconds>(now - due_));
        if (now > due_) due_ = now;
        arm();
    }

    QtMainContext main_;
    QTimer tick_;
    Clock::time_point due_;
    std::chrono::milliseconds worst_{0};
};

// Freezes a service, has the GUI thread start `operations`, and answers whether work posted to it right after
// them, and again once the service has been frozen for `kFrozen`, ran while the service was still frozen. The
// service is let go from a thread of its own (the GUI thread may be the one stuck in a call to it); the
// operations are waited for (bounded) before returning.
bool staysResponsive(GuiThread& ui, const char* service, const std::function<void()>& freeze,
                     const std::function<void()>& release,
                     const std::function<void(std::atomic<int>&)>& operations) {
    ui.resetLateness();
    freeze();
    std::atomic<int> pending{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false, first = false, last = false;
    const auto served = [&](bool& which) {
        return [&] {
            std::lock_guard lock(mutex);
            which = !released;
            changed.notify_all();
        };
    };
    ui.post([&] { operations(pending); });
    ui.post(served(first));
    std::thread releaser([&] {
        std::unique_lock lock(mutex);
        // The operations have had the time to reach the frozen service; then the thread must still serve.
        changed.wait_for(lock, kFrozen, [&] { return false; });
        lock.unlock();
        ui.post(served(last));
        lock.lock();
        changed.wait_for(lock, kServed, [&] { return last; });
        released = true;
        lock.unlock();
        release();
    });
    test::spinUntil(
        [&] {
            std::lock_guard lock(mutex);
            return released && pending.load() == 0;
        },
        90'000);
    releaser.join();
    std::fprintf(stderr, "[ lateness ] %s: worst %lld ms\n", service, (long long)ui.worstLateness().count());
    std::lock_guard lock(mutex);
    return first && last;
}

// The menu test app, as the app of its desktop entry with a window on `displayName`.
pid_t startMenuApp(const std::string& displayName, const std::filesystem::path& dir) {
    return test::startProcess({VELTO_MENU_TEST_APP, (dir / "pressed").string()}, (dir / "app.log").string(),
                              {"DISPLAY=" + displayName, "QT_QPA_PLATFORM=xcb", "ASAN_OPTIONS=detect_leaks=0",
                               // Only the thing being pressed for: its own libraries' races are not ours.
                               "TSAN_OPTIONS=report_bugs=0",
                               "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/" + kMenuApp + ".desktop"});
}

// How late the timer gets on this machine with nothing stalled, to read the figures below against.
TEST(StalledServicesThreadedTest, NothingStalled) {
    GuiThread ui;
    const auto idle = [](std::atomic<int>&) {};
    EXPECT_TRUE(staysResponsive(
        ui, "nothing stalled", [] {}, [] {}, idle));
}

// Deck keys of an app with a window under a real window manager, pressed through the hub's press path on the
// real desktop ports: tile, full screen, hide, hide the others, quit, and opening an app, which first asks
// the desktop shell whether the overview shows. The burst is timed with nothing frozen, then pressed again
// with the X server frozen and with the session bus frozen.
TEST(StalledServicesThreadedTest, DeckPressesWhileTheDesktopIsFrozen) {
    test::OpenboxDesktop desktop;
    if (!desktop.isRunning()) GTEST_SKIP() << desktop.failure();
    test::PrivateDBus session;
    ASSERT_TRUE(session.isRunning()) << session.failure();
    test::ScopedTemporaryDirectory dir;
    pid_t app = startMenuApp(desktop.displayName(), dir.path());
    // An app that runs without a window, for the quit key: it looks at every window and closes none.
    pid_t windowless = test::startProcess(
        {"/bin/sleep", "600"}, (dir.path() / "sleep.log").string(),
        {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.example.Windowless.desktop"});
    auto processes = std::make_shared<ProcRunningApplications>();
    ASSERT_TRUE(test::waitUntil([&] { return !processes->processIDs(kMenuApp).empty(); }, 20s));
    GuiThread ui;

    DesktopDeck::Options options;
    options.displayName = desktop.displayName();
    options.injector = std::make_shared<test::RecordingInjector>();
    options.processes = processes;
    // The key's app is in front: its keys act at once, with no bringing forward first.
    auto workspace = std::make_shared<test::FakeWorkspace>();
    workspace->frontmost = test::FakeWorkspace::app(kMenuApp);
    options.workspace = workspace;
    options.overlay = std::make_shared<DesktopOverlayProbe>(session.address());
    MonotonicClock clock;
    auto presses = std::make_unique<DeckPressActions>(
        DesktopDeck::ports(std::move(options)), clock, [](const std::string&) {}, nullptr);
    const std::string entry = "/nowhere/" + kMenuApp + ".desktop";
    const std::vector<std::pair<std::string, DeckExitAction>> keys{
        {kMenuApp, DeckExitAction::tile(DeckTile::left)},  {kMenuApp, DeckExitAction::tile(DeckTile::right)},
        {kMenuApp, DeckExitAction::fullScreen()},          {kMenuApp, DeckExitAction::fullScreen()},
        {kMenuApp, DeckExitAction::focusOnly()},           {kMenuApp, DeckExitAction::hide()},
        {"org.example.Windowless", DeckExitAction::quit()}};
    DeckOperation hideOthers;
    hideOthers.kind = DeckOperation::Kind::hideOthers;
    const auto burst = [&](std::atomic<int>& pending) {
        for (int round = 0; round < 3; ++round) {
            for (const auto& [id, key] : keys) {
                ++pending;
                ui.spawn([&, id = id, key = key]() -> asio::awaitable<void> {
                    co_await presses->perform(key, id, entry);
                    --pending;
                });
            }
            ++pending;
            ui.spawn([&]() -> asio::awaitable<void> {
                co_await presses->perform(hideOthers);
                --pending;
            });
        }
    };
    const auto opening = [&](std::atomic<int>& pending) {
        for (int press = 0; press < 3; ++press) {
            ++pending;
            ui.spawn([&]() -> asio::awaitable<void> {
                // Named: g++ 12 mishandles temporaries built inside a co_await expression.
                std::string url = "file://" + entry;
                co_await presses->openApplication(std::move(url));
                --pending;
            });
        }
    };

    EXPECT_TRUE(staysResponsive(
        ui, "deck press burst, nothing frozen", [] {}, [] {}, burst));
    const pid_t server = desktop.serverPid();
    EXPECT_TRUE(staysResponsive(
        ui, "deck press burst, X server frozen", [&] { ::kill(server, SIGSTOP); },
        [&] { ::kill(server, SIGCONT); }, burst));
    const pid_t bus = session.pid();
    EXPECT_TRUE(staysResponsive(
        ui, "app opening, session bus frozen", [&] { ::kill(bus, SIGSTOP); }, [&] { ::kill(bus, SIGCONT); },
        opening));
    presses.reset();
    test::stopProcess(windowless);
    test::stopProcess(app);
}

// The panel's Local Network card, shown while the system bus is frozen: it connects to the bus to ask for
// the daemon.
TEST(StalledServicesThreadedTest, LocalNetworkCardWhileTheSystemBusIsFrozen) {
    test::PrivateDBus system(test::PrivateDBus::Type::system);
    ASSERT_TRUE(system.isRunning()) << system.failure();
    GuiThread ui;
    LocalNetworkCard card({.busAddress = QString::fromStdString(system.address()), .recheckMs = 50});
    std::atomic<int>* looking = nullptr;
    QObject::connect(&card, &LocalNetworkCard::checked, [&] {
        if (looking) --*looking;
        looking = nullptr;
        card.setWanted(false);
    });
    const auto show = [&](std::atomic<int>& pending) {
        ++pending;
        looking = &pending;
        card.setWanted(true);
    };
    const pid_t bus = system.pid();
    EXPECT_TRUE(staysResponsive(
        ui, "local network card, system bus frozen", [&] { ::kill(bus, SIGSTOP); },
        [&] { ::kill(bus, SIGCONT); }, show));
    EXPECT_NE(card.cause(), LocalNetworkCard::Cause::noSystemBus);
}

} // namespace
} // namespace velto
