// The application's own GUI thread (the hub's main context under Qt's event loop) while an outside service
// stalls under deck presses there: the X server and its window manager frozen under a burst of tile, full
// screen, hide, hide others and quit, and the session bus frozen under the overview check before an app
// opens. Deck keys are pressed through the hub's press path on the real desktop ports. For each, the test
// freezes the service, has the GUI thread start the presses, and checks that the thread goes on serving other
// work while the service is still frozen. A timer on that thread records how late it got; the figure is
// printed, not checked. (The hub's own suite freezes the services of its other parts; LocalNetworkCardTest
// freezes the system bus under the panel's card.)

#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoMac/DesktopDeck.h"
#include "VeltoMacKit/hub/DeckPressActions.h"
#include "platform/linux/DesktopOverlayProbe.h"
#include "platform/linux/process/ProcRunningApplications.h"
#include "tests/VeltoMac/app/GuiThreadStall.h"
#include "tests/support/OpenboxDesktop.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/RecordingInjector.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/SurfaceFakes.h"
#include "tests/support/TestProcess.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <gtest/gtest.h>

namespace velto {
namespace {

namespace asio = boost::asio;
using test::GuiThread;
using test::staysResponsive;
using namespace std::chrono_literals;

const std::string kMenuApp = test::menuTestAppID();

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

} // namespace
} // namespace velto
