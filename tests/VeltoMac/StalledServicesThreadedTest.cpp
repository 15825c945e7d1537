// The interface's thread while an outside service stalls: the sound server stopped or frozen, an application
// whose menus are read frozen, a clipboard owner that never answers, a settings folder that does not let go.
// For each, the test freezes the service, has the interface's thread do what a deck press, a slider move, a
// poll and a settings drag do, and checks that the thread goes on serving other work while the service is
// still frozen. A timer on that thread records how late it got; the figure is printed, not checked.

#include "VeltoMac/DesktopDeck.h"
#include "VeltoMacKit/actions/AudioMutes.h"
#include "VeltoMacKit/actions/MenuItemClicker.h"
#include "VeltoMacKit/actions/SliderBridge.h"
#include "platform/linux/JsonFileUserDefaults.h"
#include "platform/linux/atspi/AtspiAccessibleMenus.h"
#include "platform/linux/audio/PulseAudioDevices.h"
#include "platform/linux/process/ProcRunningApplications.h"
#include "platform/linux/windows/X11Pasteboard.h"
#include "tests/support/PrivateAccessibilityBus.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledFolder.h"
#include "tests/support/TestProcess.h"
#include "tests/support/XvfbServer.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <thread>

// Xlib's macros break gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace velto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long each service stays frozen: longer than any of their own timeouts would let a caller wait.
constexpr auto kFrozen = 3s;
const std::string kMenuApp = test::menuTestAppID();

// The interface's thread: an executor of its own, with a timer every 5 ms that notes how late it fires.
class InterfaceThread {
public:
    InterfaceThread()
        : work_(asio::make_work_guard(io_))
        , thread_([this] { io_.run(); }) {
        asio::co_spawn(io_, tick(), asio::detached);
    }
    ~InterfaceThread() {
        stopping_ = true;
        work_.reset();
        thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs `work` there and returns at once.
    void post(std::function<void()> work) { asio::post(io_, std::move(work)); }
    void spawn(std::function<asio::awaitable<void>()> work) {
        asio::co_spawn(
            io_, [work]() -> asio::awaitable<void> { co_await work(); }, asio::detached);
    }
    std::chrono::milliseconds worstLateness() const { return std::chrono::milliseconds(worst_.load()); }
    void resetLateness() { worst_ = 0; }

private:
    asio::awaitable<void> tick() {
        asio::steady_timer timer(io_);
        auto due = Clock::now();
        while (!stopping_) {
            due += 5ms;
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
            const auto late =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - due).count();
            if (late > worst_) worst_ = late;
            if (Clock::now() > due) due = Clock::now();
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> worst_{0};
    std::thread thread_;
};

// Freezes a service, has the interface's thread start `operations`, and answers whether work posted after
// them ran while the service was still frozen. The service is let go after `kFrozen` either way, and the
// operations are waited for (bounded) before returning.
bool staysResponsive(InterfaceThread& ui, const char* service, const std::function<void()>& freeze,
                     const std::function<void()>& release,
                     const std::function<void(std::atomic<int>&)>& operations) {
    ui.resetLateness();
    freeze();
    std::atomic<int> pending{0};
    ui.post([&] { operations(pending); });
    std::promise<void> marker;
    auto ran = marker.get_future();
    ui.post([&] { marker.set_value(); });
    const bool responsive = ran.wait_for(kFrozen) == std::future_status::ready;
    release();
    if (!responsive) ran.wait();
    test::waitUntil([&] { return pending.load() == 0; }, 60s);
    std::fprintf(stderr, "[ lateness ] %s: worst %lld ms\n", service, (long long)ui.worstLateness().count());
    return responsive;
}

// Takes the clipboard on a connection of its own and never answers a request for it.
struct MuteClipboardOwner {
    explicit MuteClipboardOwner(const std::string& displayName)
        : display(XOpenDisplay(displayName.c_str())) {
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), window, CurrentTime);
        XSync(display, False);
    }
    ~MuteClipboardOwner() { XCloseDisplay(display); }
    Display* display;
};

class StalledServicesThreadedTest : public ::testing::Test {
protected:
    static DeckMenuAction newTab() {
        DeckMenuAction a;
        a.menu = "File";
        a.item = "New Tab";
        return a;
    }
};

// How late the timer gets on this machine with nothing stalled, to read the figures below against.
TEST_F(StalledServicesThreadedTest, NothingStalled) {
    InterfaceThread ui;
    const auto idle = [](std::atomic<int>&) {};
    EXPECT_TRUE(staysResponsive(
        ui, "nothing stalled", [] { std::this_thread::sleep_for(1s); }, [] {}, idle));
}

TEST_F(StalledServicesThreadedTest, SoundServerStoppedOrFrozen) {
    test::PrivatePulseAudio server;
    ASSERT_TRUE(server.isRunning()) << server.failure();
    InterfaceThread ui;
    auto audio = std::make_shared<PulseAudioDevices>(PulseAudioDevices::Options{server.server(), 2000ms});
    // A server that has just come up may still be loading its devices, and a first connection that fails
    // is tried again after 1 s, then 2 s and 4 s: under ThreadSanitizer on a busy machine that is past 5 s.
    ASSERT_TRUE(test::waitUntil(
        [&] { return audio->defaultDevice(AudioDevices::Direction::output).has_value(); }, 15s));
    auto microphone = std::make_shared<AudioInputMute>(audio);
    SystemOutputMute output(audio);
    SliderTargets sliders(SliderBridge::make(ui.executor(), {audio, microphone, nullptr, nullptr}));

    // A mute key pressed twice, a slider dragged, the one-second poll of the slider state and the deck's lit
    // keys and microphone marks.
    const auto operations = [&](std::atomic<int>& pending) {
        microphone->toggle();
        output.toggle();
        for (int step = 0; step < 10; ++step)
            sliders.apply(SliderSetMessage{SliderSetMessage::Kind::volume, 0.3f + 0.01f * float(step)});
        microphone->muteState();
        output.muteState();
        audio->capturingApplications();
        ++pending;
        ui.spawn([&]() -> asio::awaitable<void> {
            co_await sliders.state(SliderSetMessage::Kind::volume, SliderSetMessage::Kind::micGain);
            --pending;
        });
    };
    const pid_t pid = server.pid();
    EXPECT_TRUE(staysResponsive(
        ui, "sound server frozen", [&] { ::kill(pid, SIGSTOP); }, [&] { ::kill(pid, SIGCONT); }, operations));
    EXPECT_TRUE(staysResponsive(
        ui, "sound server stopped", [&] { server.stop(); }, [] {}, operations));
}

TEST_F(StalledServicesThreadedTest, ApplicationWhoseMenusAreReadFrozen) {
    test::XvfbServer display;
    if (!display.isRunning()) GTEST_SKIP() << display.failure();
    test::PrivateAccessibilityBus buses(display.displayName());
    ASSERT_TRUE(buses.isRunning()) << buses.failure();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", buses.sessionAddress().c_str(), 1);
    ::setenv("AT_SPI_BUS_ADDRESS", buses.accessibilityAddress().c_str(), 1);
    test::ScopedTemporaryDirectory dir;
    auto environment = buses.environment();
    environment.insert(environment.end(),
                       {"DISPLAY=" + display.displayName(), "QT_QPA_PLATFORM=xcb",
                        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "ASAN_OPTIONS=detect_leaks=0",
                        // The app is only the thing being frozen: races inside its own libraries are not this
                        // test's to report, and stopping on them would leave no app to read.
                        "TSAN_OPTIONS=report_bugs=0",
                        "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/" + kMenuApp + ".desktop"});
    pid_t app = test::startProcess({VELTO_MENU_TEST_APP, (dir.path() / "pressed").string()},
                                   (dir.path() / "app.log").string(), environment);
    auto processes = std::make_shared<ProcRunningApplications>();
    auto menus = std::make_shared<AtspiAccessibleMenus>();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto pids = processes->processIDs(kMenuApp);
            return !pids.empty() && menus->menuBar(pids.front(), 500ms);
        },
        20s));
    InterfaceThread ui;
    MenuItemClicker clicker(processes, menus);
    DeckMenuAction recording;
    recording.menu = "Controls";
    recording.item = "Start Recording";
    recording.alternate = "Stop Recording";

    // A few presses of a menu-item key, and the drag labels' look at an item whose title follows the app's
    // state.
    const auto operations = [&](std::atomic<int>& pending) {
        for (int press = 0; press < 4; ++press) {
            ++pending;
            ui.spawn([&]() -> asio::awaitable<void> {
                co_await clicker.pressOffThread(newTab(), kMenuApp);
                --pending;
            });
            clicker.presentTitle(recording, kMenuApp);
        }
    };
    EXPECT_TRUE(staysResponsive(
        ui, "menu app frozen", [&] { ::kill(app, SIGSTOP); }, [&] { ::kill(app, SIGCONT); }, operations));
    test::stopProcess(app);
}

TEST_F(StalledServicesThreadedTest, ClipboardOwnerThatNeverAnswers) {
    test::XvfbServer display;
    if (!display.isRunning()) GTEST_SKIP() << display.failure();
    InterfaceThread ui;
    X11Pasteboard pasteboard({display.displayName()});
    std::unique_ptr<MuteClipboardOwner> owner;
    // A few presses of keys whose links hold the clipboard token.
    const auto operations = [&](std::atomic<int>& pending) {
        for (int press = 0; press < 8; ++press) {
            ++pending;
            pasteboard.readText([&](std::optional<std::string>) { --pending; });
        }
    };
    EXPECT_TRUE(staysResponsive(
        ui, "clipboard owner mute",
        [&] { owner = std::make_unique<MuteClipboardOwner>(display.displayName()); }, [] {}, operations));
}

TEST_F(StalledServicesThreadedTest, SettingsFolderThatDoesNotLetGo) {
    test::ScopedTemporaryDirectory dir;
    test::StalledFolder folder(dir.path());
    if (!folder.isAvailable()) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
    InterfaceThread ui;
    JsonFileUserDefaults defaults("com.velto.mac", dir.path());
    // A tuning slider dragged in the settings window, and an app brought to the front (the usage ranking).
    const auto operations = [&](std::atomic<int>&) {
        for (int step = 0; step < 20; ++step)
            defaults.set("com.velto.mac.gestureTuning",
                         UserDefaults::Value{{"dragConfirmationPoints", step}});
        defaults.set("com.velto.mac.rail.usage", "{}");
    };
    EXPECT_TRUE(staysResponsive(
        ui, "settings folder stalled", [&] { folder.stall(); }, [&] { folder.release(); }, operations));
}

} // namespace
} // namespace velto
