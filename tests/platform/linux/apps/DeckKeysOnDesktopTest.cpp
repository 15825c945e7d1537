// Deck presses carried out for real: a key bound to launching its app with arguments starts the desktop
// entry through GIO, and keystroke keys, the presets' tab chords and the next window of the app reach the
// focused window through XTest as the keys Linux uses for them. What GIO will not open says why.

#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoMacKit/actions/DesktopActionSet.h"
#include "VeltoMacKit/actions/ExitActionExecutor.h"
#include "VeltoMacKit/deck/DeckActionPreset.h"
#include "platform/linux/DesktopHotKeyProvider.h"
#include "platform/linux/apps/DesktopEntryBundles.h"
#include "platform/linux/apps/GioAppOpener.h"
#include "platform/linux/input/X11InputInjector.h"
#include "tests/platform/linux/apps/XdgTree.h"
#include "tests/support/FakeDeckDesktop.h"
#include "tests/support/ScopedEnv.h"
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

    // The recorder's echo may have made the file and not yet written its line: wait for the whole line.
    ASSERT_TRUE(test::waitUntil([] {
        const auto file = test::XdgTree::root / "launches";
        return std::filesystem::exists(file) && test::readWholeFile(file).ends_with('\n');
    }));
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

// What the presets and the plans fix on the Mac's keys post what does the same here: tabs by Ctrl+Tab and
// Ctrl+Shift+Tab (Super+Tab would switch apps), and the next window of the app by the desktop's own
// shortcut, not Ctrl+`.
TEST(DeckKeysOnDesktopTest, FixedChordsReachTheWindowAsTheLinuxKeys) {
    test::XvfbServer server;
    if (!server.isRunning()) GTEST_SKIP() << "Xvfb did not start";
    test::X11TestWindow window(server.displayName());
    ASSERT_TRUE(window.isReady());

    MonotonicClock clock;
    test::FakeDeckDesktop fakes(clock);
    // The key's app is in front already: nothing to bring forward.
    fakes.applications->launch("org.example.Browser", true);
    DeckDesktop desktop = fakes.ports();
    auto hotKeys = std::make_shared<DesktopHotKeyProvider>(DesktopHotKeyProvider::Desktop::gnome, nullptr);
    DesktopActionSet::Parts parts;
    parts.injector = std::make_shared<X11InputInjector>(hotKeys, server.displayName());
    parts.shortcuts = std::make_shared<SystemShortcut>(hotKeys);
    desktop.actions = std::make_shared<DesktopActionSet>(parts);
    DeckOperationRunner runner(desktop, clock, [&](const std::string& line) { fakes.log(line); });
    ExitActionExecutor executor(runner, nullptr);

    std::vector<DeckExitAction> keys;
    for (const auto& item : DeckActionPreset::appCommands())
        if (item.name == "Next tab" || item.name == "Previous tab") keys.push_back(item.action);
    ASSERT_EQ(keys.size(), 2u);
    keys.push_back(DeckExitAction::cycleWindows());
    const std::optional<std::string> id = "org.example.Browser";
    asio::io_context io;
    const auto presses = [&]() -> asio::awaitable<void> {
        for (const auto& key : keys)
            co_await executor.perform(key, id, "/apps/org.example.Browser.desktop");
    };
    asio::co_spawn(io, presses, asio::detached);
    io.run();

    constexpr unsigned kControlL = 0xffe3, kShiftL = 0xffe1, kAltL = 0xffe9, kTab = 0xff09, kGrave = 0x60;
    std::vector<std::pair<int, unsigned>> seen;
    for (const auto& e : window.collect(14))
        if (e.type == test::kKeyPress || e.type == test::kKeyRelease) seen.emplace_back(e.type, e.detail);
    const int down = test::kKeyPress, up = test::kKeyRelease;
    EXPECT_EQ(seen, (std::vector<std::pair<int, unsigned>>{{down, kControlL},
                                                           {down, kTab},
                                                           {up, kTab},
                                                           {up, kControlL},
                                                           {down, kControlL},
                                                           {down, kShiftL},
                                                           {down, kTab},
                                                           {up, kTab},
                                                           {up, kShiftL},
                                                           {up, kControlL},
                                                           {down, kAltL},
                                                           {down, kGrave},
                                                           {up, kGrave},
                                                           {up, kAltL}}));
    EXPECT_TRUE(window.drain().empty());
    EXPECT_TRUE(fakes.journal.lines.empty()) << fakes.journal.lines.front();
}

// An entry that needs a terminal where none is installed, and a link nothing here opens: each press says
// so, in GIO's words, once; and nothing starts.
TEST(DeckKeysOnDesktopTest, WhatTheSystemWillNotOpenSaysWhy) {
    test::ScopedTemporaryDirectory empty;
    // No terminal on the PATH to run the entry in.
    test::ScopedEnv path("PATH", empty.path().string());
    std::filesystem::remove(test::XdgTree::root / "launches");
    const auto console = empty.path() / "org.example.Console.desktop";
    std::ofstream(console) << "[Desktop Entry]\nType=Application\nName=Console\nTerminal=true\nExec="
                           << (test::XdgTree::root / "record").string() << "\n";

    MonotonicClock clock;
    test::FakeDeckDesktop fakes(clock);
    DeckDesktop desktop = fakes.ports();
    desktop.opener = std::make_shared<GioAppOpener>();
    DeckOperationRunner runner(desktop, clock, [&](const std::string& line) { fakes.log(line); });
    ExitActionExecutor executor(runner, nullptr);

    DeckOperation openApps;
    openApps.kind = DeckOperation::Kind::launchApps;
    openApps.appPaths = {UnicodeText(console.string())};
    DeckURLAction link;
    link.urlTemplate = "velto-nothing:hello";
    const DeckExitAction openLink = DeckExitAction::openURL(link);
    const std::optional<std::string> id = "org.example.Console";
    const std::string app = "file://" + console.string();
    asio::io_context io;
    const auto presses = [&]() -> asio::awaitable<void> {
        co_await runner.perform(openApps);
        co_await runner.openApplication(app);
        co_await executor.perform(openLink, id, app);
    };
    asio::co_spawn(io, presses, asio::detached);
    io.run();

    const std::string noTerminal =
        "log deck: org.example.Console could not be opened: Unable to find terminal "
        "required for application";
    std::vector<std::string> lines;
    for (const auto& line : fakes.journal.lines)
        lines.push_back(line.substr(line.find(' ') + 1));
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], noTerminal);
    EXPECT_EQ(lines[1], noTerminal);
    EXPECT_EQ(lines[2], "log deck: velto-nothing:hello could not be opened: no app here opens velto-nothing: "
                        "links (Operation not supported)");
    EXPECT_FALSE(std::filesystem::exists(test::XdgTree::root / "launches"));

    // The editor marks the entry GIO refused, and once a terminal GIO looks for is installed, no longer; GIO
    // then runs the entry in it.
    EXPECT_EQ(DesktopEntryBundles().open(console.string())->cannotOpen,
              "it runs in a terminal, and no terminal is installed");
    const auto ran = empty.path() / "ran";
    std::ofstream(empty.path() / "xterm") << "#!/bin/sh\necho \"$@\" > " << ran.string() << "\n";
    std::filesystem::permissions(empty.path() / "xterm", std::filesystem::perms::owner_all);
    EXPECT_EQ(DesktopEntryBundles().open(console.string())->cannotOpen, std::nullopt);
    EXPECT_EQ(GioAppOpener().openApplication(console.string()), std::nullopt);
    EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(ran); }));
}

} // namespace
} // namespace velto
