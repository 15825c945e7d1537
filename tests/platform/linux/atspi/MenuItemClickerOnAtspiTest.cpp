/*
 * Checks that menu items are found, pressed and read through AT-SPI in a real app, run on a
 * private X server and private buses. One app is started for the whole suite and shared by the
 * fixture's tests. A test presses items through its own clicker_, then reads the log to which the
 * app adds a line for each triggered item. That log grows from test to test, so tests compare it
 * with what it held when they began. The table of key binding texts needs none of this setup.
 */
#include "VeltoMacKit/actions/MenuItemClicker.h"
#include "platform/linux/atspi/AtspiAccessibleMenus.h"
#include "platform/linux/process/ProcRunningApplications.h"
#include "tests/support/PrivateAccessibilityBus.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"
#include "tests/support/XvfbServer.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace velto {
namespace {

using Outcome = MenuItemClicker::Outcome;
using KeyEquivalent = AccessibleMenus::KeyEquivalent;

const std::string kApp = test::menuTestAppID();

TEST(AtspiKeyBindingTest, KeyBindingTextsReadAsKeyEquivalents) {
    struct Case {
        const char* text;
        std::optional<KeyEquivalent> key;
    };
    // The number is a sum of modifier marks: Shift adds 1, Alt with Meta adds 6, and a missing
    // Ctrl adds 8, so Shift+Delete gives 1 + 8 = 9. In a text with semicolons the third part wins;
    // when it is empty the first is used, so "s;;" is S without Ctrl, 8. Modifiers without a key
    // give no value.
    const Case cases[] = {
        {"<Control><Shift>s", KeyEquivalent{"S", 1}},
        {"Ctrl+Shift+S", KeyEquivalent{"S", 1}},
        {"<Primary>t", KeyEquivalent{"T", 0}},
        {"Ctrl+Alt+Meta+F5", KeyEquivalent{"F5", 6}},
        {"Shift+Delete", KeyEquivalent{"Delete", 9}},
        {"Ctrl++", KeyEquivalent{"+", 0}},
        {"s;<Alt>f:s;<Control>s", KeyEquivalent{"S", 0}},
        {"s;;", KeyEquivalent{"S", 8}},
        {"", std::nullopt},
        {"<Control>", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AtspiAccessibleMenus::parseKeyBinding(c.text), c.key) << c.text;
}

class MenuItemClickerOnAtspiTest : public ::testing::Test {
protected:
    // Failures are stored as text for SetUp to report. Shared stays allocated even then, because
    // clicker_ reads shared_ when a fixture is built, before SetUp can stop the test.
    static void SetUpTestSuite() {
        shared_ = new Shared;
        auto& s = *shared_;
        if (!s.server.isRunning()) {
            s.failure = "no private X server: " + s.server.failure();
            return;
        }
        if (!s.buses.isRunning()) {
            s.failure = s.buses.failure();
            return;
        }
        // libatspi finds its bus through these when it starts, so they are set before the first call.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", s.buses.sessionAddress().c_str(), 1);
        ::setenv("AT_SPI_BUS_ADDRESS", s.buses.accessibilityAddress().c_str(), 1);
        auto environment = s.buses.environment();
        environment.insert(environment.end(),
                           {"DISPLAY=" + s.server.displayName(), "QT_QPA_PLATFORM=xcb",
                            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "ASAN_OPTIONS=detect_leaks=0",
                            "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/" + kApp + ".desktop"});
        s.log = (s.dir.path() / "pressed").string();
        s.slow = s.dir.path() / "slow";
        s.app = test::startProcess({VELTO_MENU_TEST_APP, s.log, s.slow.string()},
                                   (s.dir.path() / "app.log").string(), environment);
        // The process can be listed before its menu bar is on the bus, so both are polled, with
        // 500 ms for each search.
        const bool up = test::waitUntil(
            [&] {
                const auto pids = s.apps->processIDs(kApp);
                return !pids.empty() && s.menus->menuBar(pids.front(), std::chrono::milliseconds(500));
            },
            std::chrono::seconds(20));
        // The process count tells an app that was not found (0) from one that runs without a
        // reachable menu bar.
        if (!up)
            s.failure = "the test app's menu bar did not appear (" +
                        std::to_string(s.apps->processIDs(kApp).size()) +
                        " processes): " + test::readWholeFile(s.dir.path() / "app.log");
    }
    static void TearDownTestSuite() {
        // The app is stopped first, while the X server, buses and log folder it uses, all owned by
        // Shared, still exist.
        test::stopProcess(shared_->app);
        delete shared_;
        shared_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(shared_->failure.empty()) << shared_->failure; }

    // `path` holds the submenu titles between menu and item, outermost first: File, then
    // {"Export", "As"}, then "PDF...".
    static DeckMenuAction action(std::string menu, std::string item, std::vector<UnicodeText> path = {}) {
        DeckMenuAction a;
        a.menu = menu;
        a.item = item;
        a.path = std::move(path);
        return a;
    }
    // The lines the app has written for its triggered items, after the greeting.
    static std::vector<std::string> pressed() {
        std::istringstream in(test::readWholeFile(shared_->log));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line != "ready") lines.push_back(line);
        return lines;
    }
    // Polls, since the app may write its line after the press has returned. The whole list must
    // match in order, so a line from a wrong item fails it.
    static bool pressedBecomes(std::vector<std::string> expected) {
        return test::waitUntil([&] { return pressed() == expected; });
    }

    struct Shared {
        test::XvfbServer server;
        // Must stay below `server`: members are initialised in declaration order, and this one
        // needs the display name.
        test::PrivateAccessibilityBus buses{server.displayName()};
        test::ScopedTemporaryDirectory dir;
        std::shared_ptr<ProcRunningApplications> apps = std::make_shared<ProcRunningApplications>();
        std::shared_ptr<AtspiAccessibleMenus> menus = std::make_shared<AtspiAccessibleMenus>();
        std::string log;
        // While it exists, the app's window is slow to tell its children.
        std::filesystem::path slow;
        std::string failure;
        pid_t app = -1;
    };
    static Shared* shared_;
    // Built anew for each test, but on the shared menus object, so a menu bar found in one test is
    // still known in the next.
    MenuItemClicker clicker_{shared_->apps, shared_->menus};
};

MenuItemClickerOnAtspiTest::Shared* MenuItemClickerOnAtspiTest::shared_ = nullptr;

TEST_F(MenuItemClickerOnAtspiTest, PressesByTitleThroughNestedMenusAndByShortcut) {
    std::vector<std::string> expected = pressed();
    // Titles match regardless of case. The outcome repeats the title asked for, while the log
    // shows the app's own spelling.
    EXPECT_EQ(clicker_.press(action("file", "new tab"), kApp), Outcome(MenuItemClicker::Pressed{"new tab"}));
    expected.push_back("New Tab");
    EXPECT_TRUE(pressedBecomes(expected));

    // Three dots in the request match the single ellipsis character in the app's title.
    EXPECT_EQ(clicker_.press(action("File", "PDF...", {"Export", "As"}), kApp),
              Outcome(MenuItemClicker::Pressed{"PDF..."}));
    expected.push_back("PDF\u2026");
    EXPECT_TRUE(pressedBecomes(expected));

    // No item is found under this title, so the shortcut decides, and the outcome carries the
    // title of the item it led to.
    auto byShortcut = action("File", "Save a Copy");
    byShortcut.shortcut = DeckMenuShortcut{"s", DeckMenuShortcut::shift};
    EXPECT_EQ(clicker_.press(byShortcut, kApp), Outcome(MenuItemClicker::Pressed{"Save As\u2026"}));
    expected.push_back("Save As\u2026");
    EXPECT_TRUE(pressedBecomes(expected));
}

TEST_F(MenuItemClickerOnAtspiTest, DisabledMissingAndNotRunning) {
    const auto before = pressed();
    EXPECT_EQ(clicker_.press(action("File", "Print"), kApp), Outcome(MenuItemClicker::Disabled{"Print"}));
    EXPECT_EQ(clicker_.press(action("File", "Close"), kApp), Outcome(MenuItemClicker::NoSuchItem{}));
    EXPECT_EQ(clicker_.press(action("Edit", "Undo"), kApp), Outcome(MenuItemClicker::NoSuchItem{}));
    EXPECT_EQ(clicker_.press(action("File", "New Tab"), "org.example.NotRunning"),
              Outcome(MenuItemClicker::NotRunning{}));
    EXPECT_EQ(pressed(), before);
}

TEST_F(MenuItemClickerOnAtspiTest, ItemWhoseTitleFollowsItsState) {
    auto recording = action("Controls", "Start Recording");
    recording.alternate = "Stop Recording";
    const auto start = clicker_.presentTitleNow(recording, kApp);
    // An earlier run may have left either title, so the test starts from the present one. Its two
    // presses bring the item back to that state.
    ASSERT_TRUE(start);
    const std::string other = *start == "Start Recording" ? "Stop Recording" : "Start Recording";
    EXPECT_EQ(clicker_.press(recording, kApp), Outcome(MenuItemClicker::Pressed{*start}));
    // The app renames the item once it has run.
    EXPECT_TRUE(test::waitUntil([&] { return clicker_.presentTitle(recording, kApp) == other; }));
    EXPECT_EQ(clicker_.press(recording, kApp), Outcome(MenuItemClicker::Pressed{other}));
    EXPECT_TRUE(test::waitUntil([&] { return clicker_.presentTitle(recording, kApp) == *start; }));
}

TEST_F(MenuItemClickerOnAtspiTest, TheMenuBarIsFoundOnceWhileTheAppKeepsItsWindows) {
    std::vector<std::string> expected = pressed();
    ASSERT_EQ(clicker_.press(action("File", "New Tab"), kApp), Outcome(MenuItemClicker::Pressed{"New Tab"}));
    // Counted after the first press, which may itself have had to search.
    const int searches = shared_->menus->searches();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(clicker_.press(action("File", "New Tab"), kApp),
                  Outcome(MenuItemClicker::Pressed{"New Tab"}));
        EXPECT_EQ(clicker_.presentTitleNow(action("File", "Save As..."), kApp), "Save As...");
    }
    EXPECT_EQ(shared_->menus->searches(), searches);
    // One press before the loop and three inside it make 4 lines.
    expected.insert(expected.end(), 4, "New Tab");
    EXPECT_TRUE(pressedBecomes(expected));
}

TEST_F(MenuItemClickerOnAtspiTest, AStoppedAppHoldsUpNoCaller) {
    auto recording = action("Controls", "Start Recording");
    recording.alternate = "Stop Recording";
    // A title must have been found before the app is stopped, or there would be none to return
    // below.
    ASSERT_TRUE(test::waitUntil([&] { return clicker_.presentTitle(recording, kApp).has_value(); }));
    ::kill(shared_->app, SIGSTOP);
    std::atomic<bool> answered{false};
    clicker_.pressLater(action("File", "New Tab"), kApp, [&](Outcome) { answered = true; });
    // Asked while the app sleeps: the last title found comes back at once.
    EXPECT_TRUE(clicker_.presentTitle(recording, kApp).has_value());
    // Taken before the app continues, since the answer may arrive at any moment after that.
    const bool waitedOnCaller = answered;
    ::kill(shared_->app, SIGCONT);
    EXPECT_FALSE(waitedOnCaller);
    // This wait also keeps `answered` alive for the callback, which holds a reference to it.
    EXPECT_TRUE(test::waitUntil([&] { return answered.load(); }, std::chrono::seconds(30)));
    // Once it is awake again, presses reach it.
    EXPECT_EQ(clicker_.press(action("File", "New Tab"), kApp), Outcome(MenuItemClicker::Pressed{"New Tab"}));
}

// A search the app did not answer in full (its window too slow part way) finds no menu bar, and that is not
// kept: the next search, with the app answering again and the same windows, finds it.
TEST_F(MenuItemClickerOnAtspiTest, ASearchCutShortIsNotKept) {
    // A fresh object, because the shared one already knows the menu bar and would not search
    // again.
    AtspiAccessibleMenus menus;
    const auto pids = shared_->apps->processIDs(kApp);
    ASSERT_FALSE(pids.empty());
    std::ofstream(shared_->slow).put('\n');
    const auto cutShort = menus.menuBar(pids.front(), std::chrono::milliseconds(300));
    std::filesystem::remove(shared_->slow);
    EXPECT_EQ(cutShort, nullptr);
    EXPECT_NE(menus.menuBar(pids.front(), std::chrono::milliseconds(3000)), nullptr);
    // Both calls searched. Had the empty result been kept, the count would be 1.
    EXPECT_EQ(menus.searches(), 2);
}

} // namespace
} // namespace velto
