// An app whose launcher lives on beside it: the launcher (100) started the app (101) in one app scope, both
// count as the app, and only the app shows a window. Deck presses that act on the app's window, its menus or
// its hiding reach the process that shows the window, not the launcher, on the real desktop ports under a
// real window manager.

#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoMac/DesktopDeck.h"
#include "VeltoMacKit/hub/DeckPressActions.h"
#include "platform/linux/process/ProcRunningApplications.h"
#include "platform/linux/windows/EwmhDesktopWindows.h"
#include "tests/support/FakeAccessibleMenus.h"
#include "tests/support/FakeProc.h"
#include "tests/support/OpenboxDesktop.h"
#include "tests/support/RecordingInjector.h"
#include "tests/support/X11AppWindow.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <vector>

// Xlib's macros break gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

namespace velto {
namespace {

using Menus = test::FakeAccessibleMenus;

const std::string kApp = "org.example.Twin";
constexpr int32_t kLauncher = 100;
constexpr int32_t kAppProcess = 101;

// A window's property of 32-bit values, read on a connection of its own.
std::vector<unsigned long> property(const std::string& displayName, unsigned long window, const char* name,
                                    Atom type) {
    std::vector<unsigned long> values;
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return values;
    if (!window) window = DefaultRootWindow(display);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, Window(window), XInternAtom(display, name, False), 0, 4096, False, type,
                       &actual, &format, &count, &after, &data);
    if (data && format == 32)
        values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    if (data) XFree(data);
    XCloseDisplay(display);
    return values;
}

// Whether the window manager has iconified the window.
bool iconic(const std::string& displayName, unsigned long window) {
    const auto state = property(displayName, window, "WM_STATE", AnyPropertyType);
    return !state.empty() && long(state[0]) == IconicState;
}

// Whether the window manager lists the window among its clients, which it may do only after focusing it.
bool listed(const std::string& displayName, unsigned long window) {
    const auto clients = property(displayName, 0, "_NET_CLIENT_LIST", XA_WINDOW);
    return std::find(clients.begin(), clients.end(), window) != clients.end();
}

TEST(AppWithALauncherTest, PressesActOnTheProcessThatShowsTheWindow) {
    test::OpenboxDesktop desktop;
    if (!desktop.isRunning()) GTEST_SKIP() << desktop.failure();
    test::FakeProc proc;
    const std::string scope = "app-gnome-" + kApp + "-4711.scope";
    proc.add({kLauncher, 500, test::launchedAs(kApp, kLauncher), scope, "twin-launcher"});
    proc.add({kAppProcess, 600, test::launchedAs(kApp, kLauncher), scope, "twin"});
    auto processes = std::make_shared<ProcRunningApplications>(
        proc.dir.path(), [](const std::string& id) { return id == kApp; });
    ASSERT_EQ(processes->processIDs(kApp), (std::vector<int32_t>{kLauncher, kAppProcess}));

    test::X11AppWindow window(desktop.displayName(), {.pid = kAppProcess});
    auto windows = std::make_shared<EwmhDesktopWindows>(desktop.displayName());
    // A press finds the app's windows through the window manager's list, as it is once the window is up.
    ASSERT_TRUE(test::waitUntil([&] {
        return windows->focusedWindow(kAppProcess) == window.id() &&
               listed(desktop.displayName(), window.id());
    }));

    // The launcher answers the accessibility interface too, with a menu bar of nothing.
    auto menus = std::make_shared<Menus>();
    auto newTab = Menus::item("New Tab");
    menus->bars[kAppProcess] = Menus::bar({Menus::menu("File", {newTab})});
    menus->bars[kLauncher] = Menus::bar({});
    auto clicker = std::make_shared<MenuItemClicker>(processes, menus, windows);

    DesktopDeck::Options options;
    options.displayName = desktop.displayName();
    options.injector = std::make_shared<test::RecordingInjector>();
    options.processes = processes;
    options.windows = windows;
    options.menus = clicker;
    MonotonicClock clock;
    std::vector<std::string> lines;
    DeckPressActions presses(DesktopDeck::ports(std::move(options)), clock,
                             [&](const std::string& line) { lines.push_back(line); }, {});
    const auto press = [&](DeckExitAction action) {
        asio::io_context io;
        const std::optional<std::string> id = kApp;
        asio::co_spawn(io, presses.perform(std::move(action), id, "/nowhere/" + kApp + ".desktop"),
                       asio::detached);
        io.run();
    };
    DeckMenuAction newTabItem;
    newTabItem.menu = "File";
    newTabItem.item = "New Tab";

    press(DeckExitAction::tile(DeckTile::left));
    const auto screen = windows->mainScreen();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(test::waitUntil([&] {
        const auto frame = windows->frame(window.id());
        return frame && frame->origin.x == screen->visibleFrame.origin.x &&
               frame->size.width == screen->visibleFrame.size.width / 2;
    }));
    press(DeckExitAction::fullScreen());
    EXPECT_TRUE(test::waitUntil([&] { return windows->isFullScreen(window.id()) == true; }));
    press(DeckExitAction::menuItem(newTabItem));
    EXPECT_EQ(newTab->presses, 1);
    EXPECT_EQ(clicker->presentTitleNow(newTabItem, kApp), "New Tab");
    press(DeckExitAction::hide());
    EXPECT_TRUE(test::waitUntil([&] { return iconic(desktop.displayName(), window.id()); }));
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

} // namespace
} // namespace velto
