// Deck presses carried out for real: a key bound to launching its app with arguments starts the desktop
// entry through GIO, and a keystroke key reaches the focused window through XTest.

#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoMacKit/actions/DesktopActionSet.h"
#include "VeltoMacKit/actions/ExitActionExecutor.h"
#include "platform/linux/X11InputInjector.h"
#include "platform/linux/apps/GioAppOpener.h"
#include "tests/platform/linux/apps/XdgTree.h"
#include "tests/support/FakeDeckDesktop.h"
#include "tests/support/X11TestWindow.h"
#include "tests/support/XvfbServer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(DeckKeysOnDesktopTest, LaunchKeyStartsItsEntryAndKeystrokeKeyReachesTheWindow) {
    test::XvfbServer server;
    if (!server.isRunning()) GTEST_SKIP() << "Xvfb did not start";
    test::X11TestWindow window(server.displayName());
    ASSERT_TRUE(window.isReady());
    std::filesystem::remove(test::XdgTree::root / "launches");

    MonotonicClock clock;
    test::FakeDeckDesktop fakes(clock);
    DeckDesktop desktop = fakes.ports();
    desktop.opener = std::make_shared<GioAppOpener>();
    DesktopActionSet::Parts parts;
    parts.injector = std::make_shared<X11InputInjector>(nullptr, server.displayName());
    desktop.actions = std::make_shared<DesktopActionSet>(parts);
    DeckOperationRunner runner(desktop, clock, [&](const std::string& line) { fakes.log(line); });
    ExitActionExecutor executor(
        runner, [](const std::string& id) { return id == "org.example.Recorder" ? "7 7" : ""; });

    const std::string app = "file://" + test::at("home/applications/org.example.Recorder.desktop");
    DeckKeystroke copyAll;
    copyAll.keyCode = 0; // A
    copyAll.modifiers = DeckKeystroke::command;
    // Named before the coroutine: g++ 12 corrupts braced temporaries passed into one.
    const DeckExitAction launchKey = DeckExitAction::launch({{"--pin", "{pin}"}, "Open"});
    const DeckExitAction keystrokeKey = DeckExitAction::keystroke(copyAll);
    const std::optional<std::string> id = "org.example.Recorder";
    asio::io_context io;
    const auto presses = [&]() -> asio::awaitable<void> {
        co_await executor.perform(launchKey, id, app);
        co_await executor.perform(keystrokeKey, id, app);
    };
    asio::co_spawn(io, presses, asio::detached);
    io.run();

    ASSERT_TRUE(test::waitUntil([] { return std::filesystem::exists(test::XdgTree::root / "launches"); }));
    const auto launch = test::readWholeFile(test::XdgTree::root / "launches");
    EXPECT_TRUE(launch.starts_with("org.example.Recorder.desktop session ")) << launch;
    EXPECT_TRUE(launch.ends_with(" [--from-entry][--pin][7 7]\n")) << launch;

    const auto seen = window.collect(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].type, test::kKeyPress);
    EXPECT_EQ(seen[0].detail, 0xffe3u); // Control_L: the command key
    EXPECT_EQ(seen[1].type, test::kKeyPress);
    EXPECT_EQ(seen[1].detail, unsigned('a'));
    EXPECT_TRUE(fakes.journal.lines.empty()) << fakes.journal.lines.front();
}

} // namespace
} // namespace velto
