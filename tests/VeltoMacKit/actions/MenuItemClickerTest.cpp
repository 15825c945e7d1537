#include "VeltoMacKit/actions/MenuItemClicker.h"

#include "tests/support/FakeAccessibleMenus.h"
#include "tests/support/FakeDesktopWindows.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace velto {
namespace {

namespace asio = boost::asio;
using Menus = test::FakeAccessibleMenus;
using Outcome = MenuItemClicker::Outcome;

const std::string kApp = "org.example.Player";

class MenuItemClickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        apps_->apps[kApp] = {300, 301};
        saveAs_ = Menus::item("Save As\u2026");
        saveAs_->key = AccessibleMenus::KeyEquivalent{"S", 1};
        newTab_ = Menus::item("New Tab");
        newTab_->key = AccessibleMenus::KeyEquivalent{"T", std::nullopt};
        newTabExactly_ = Menus::item("New");
        mute_ = Menus::item("Unmute");
        startRecording_ = Menus::item("Start Recording", false);
        stopRecording_ = Menus::item("Stop Recording", false);
        pdf_ = Menus::item("PDF\u2026");
        menus_->bars[300] =
            Menus::bar({Menus::menu("File", {newTab_, newTabExactly_, Menus::item(""), saveAs_,
                                             Menus::menu("Export", {Menus::menu("As", {pdf_})})}),
                        Menus::menu("Controls", {mute_, startRecording_, stopRecording_})});
        // The other instance has an empty menu bar: the first one that has a menu bar is used.
        menus_->bars[301] = Menus::bar({});
    }

    DeckMenuAction action(std::string menu, std::string item, std::vector<UnicodeText> path = {}) {
        DeckMenuAction a;
        a.menu = menu;
        a.item = item;
        a.path = std::move(path);
        return a;
    }

    std::shared_ptr<test::FakeRunningApplications> apps_ = std::make_shared<test::FakeRunningApplications>();
    std::shared_ptr<Menus> menus_ = std::make_shared<Menus>();
    MenuItemClicker clicker_{apps_, menus_};
    Menus::NodeRef saveAs_, newTab_, newTabExactly_, mute_, startRecording_, stopRecording_, pdf_;
};

TEST_F(MenuItemClickerTest, TitlesAreMatchedLoosely) {
    struct Case {
        DeckMenuAction action;
        Outcome outcome;
    };
    const Case cases[] = {
        // Three full stops for the ellipsis, case, outer and no-break spaces.
        {action(" file ", "SAVE\u00a0as..."), MenuItemClicker::Pressed{"SAVE\u00a0as..."}},
        // A prefix: the first item that begins with it, though an exact match comes later.
        {action("File", "New"), MenuItemClicker::Pressed{"New"}},
        {action("File", "pdf", {"Export", "as"}), MenuItemClicker::Pressed{"pdf"}},
        {action("", "New"), MenuItemClicker::NoSuchItem{}},
        {action("File", "New", {" "}), MenuItemClicker::NoSuchItem{}},
        {action("File", "PDF", {"Import"}), MenuItemClicker::NoSuchItem{}},
        {action("Edit", "Undo"), MenuItemClicker::NoSuchItem{}},
        {action("File", "Close"), MenuItemClicker::NoSuchItem{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clicker_.press(c.action, kApp), c.outcome) << c.action.menu << "/" << c.action.item;
    EXPECT_EQ(newTab_->presses, 1);
    EXPECT_EQ(newTabExactly_->presses, 0);
    EXPECT_EQ(saveAs_->presses, 1);
    EXPECT_EQ(pdf_->presses, 1);
    EXPECT_EQ(menus_->timeouts.back(), std::chrono::milliseconds(1000));
}

TEST_F(MenuItemClickerTest, GreyedOutItemsAndTheAlternate) {
    auto recording = action("Controls", "Start Recording");
    recording.alternate = "Stop Recording";
    // Both greyed out: the alternate's text, the last one seen.
    EXPECT_EQ(clicker_.press(recording, kApp), Outcome(MenuItemClicker::Disabled{"Stop Recording"}));
    // The alternate enabled: it is pressed.
    stopRecording_->enabled = true;
    EXPECT_EQ(clicker_.press(recording, kApp), Outcome(MenuItemClicker::Pressed{"Stop Recording"}));
    // Only the item, greyed out.
    EXPECT_EQ(clicker_.press(action("Controls", "Start Recording"), kApp),
              Outcome(MenuItemClicker::Disabled{"Start Recording"}));
    // A state that cannot be read does not stop the press; a refused press moves on.
    startRecording_->enabled.reset();
    EXPECT_EQ(clicker_.press(action("Controls", "Start"), kApp), Outcome(MenuItemClicker::Pressed{"Start"}));
    startRecording_->refusesPress = true;
    EXPECT_EQ(clicker_.press(recording, kApp), Outcome(MenuItemClicker::Pressed{"Stop Recording"}));
    stopRecording_->refusesPress = true;
    EXPECT_EQ(clicker_.press(recording, kApp), Outcome(MenuItemClicker::NoSuchItem{}));
}

TEST_F(MenuItemClickerTest, KeyboardEquivalentFindsTheItem) {
    auto byShortcut = action("File", "Save a Copy");
    byShortcut.shortcut = DeckMenuShortcut{"s", DeckMenuShortcut::shift};
    EXPECT_EQ(clicker_.press(byShortcut, kApp), Outcome(MenuItemClicker::Pressed{"Save As\u2026"}));
    saveAs_->enabled = false;
    EXPECT_EQ(clicker_.press(byShortcut, kApp), Outcome(MenuItemClicker::Disabled{"Save As\u2026"}));

    // A missing modifier value counts as the command key alone.
    auto newTab = action("File", "Open Tab");
    newTab.shortcut = DeckMenuShortcut{"t", DeckMenuShortcut::command};
    EXPECT_EQ(clicker_.press(newTab, kApp), Outcome(MenuItemClicker::Pressed{"New Tab"}));
    newTab.shortcut->modifiers = DeckMenuShortcut::shift;
    EXPECT_EQ(clicker_.press(newTab, kApp), Outcome(MenuItemClicker::NoSuchItem{}));
}

TEST_F(MenuItemClickerTest, NotRunningAndNoMenuBar) {
    EXPECT_EQ(clicker_.press(action("File", "New"), std::nullopt), Outcome(MenuItemClicker::NotRunning{}));
    EXPECT_EQ(clicker_.press(action("File", "New"), "org.example.Missing"),
              Outcome(MenuItemClicker::NotRunning{}));
    menus_->bars.erase(300);
    menus_->bars.erase(301);
    EXPECT_EQ(clicker_.press(action("File", "New"), kApp), Outcome(MenuItemClicker::NoMenuBar{}));
    EXPECT_EQ(clicker_.presentTitleNow(action("File", "New"), kApp), std::nullopt);
}

TEST_F(MenuItemClickerTest, PresentTitleIsTheActionsOwnText) {
    auto muteAction = action("Controls", "mute");
    muteAction.alternate = "UNMUTE...";
    EXPECT_EQ(clicker_.presentTitleNow(muteAction, kApp), "UNMUTE...");
    EXPECT_EQ(menus_->timeouts.back(), std::chrono::milliseconds(250));
    mute_->title = "Mute";
    EXPECT_EQ(clicker_.presentTitleNow(muteAction, kApp), "mute");
    mute_->title = "Volume";
    EXPECT_EQ(clicker_.presentTitleNow(muteAction, kApp), std::nullopt);
    // Reading the present title never presses, and a greyed-out item still shows its title.
    EXPECT_EQ(clicker_.presentTitleNow(action("Controls", "Start Recording"), kApp), "Start Recording");
    EXPECT_EQ(startRecording_->presses, 0);
    EXPECT_EQ(clicker_.presentTitleNow(action("File", "New"), std::nullopt), std::nullopt);
}

// Menus of an application that does not answer until the test lets it.
class GatedMenus final : public AccessibleMenus {
public:
    explicit GatedMenus(std::shared_ptr<AccessibleMenus> inner)
        : inner_(std::move(inner)) {}
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        wake_.notify_all();
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    ElementRef menuBar(int32_t processID, std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        wake_.wait(lock, [&] { return open_; });
        --waiting_;
        lock.unlock();
        return inner_->menuBar(processID, timeout);
    }
    std::vector<ElementRef> children(const ElementRef& e) override { return inner_->children(e); }
    ElementRef menuOf(const ElementRef& item) override { return inner_->menuOf(item); }
    std::string title(const ElementRef& e) override { return inner_->title(e); }
    std::optional<bool> isEnabled(const ElementRef& e) override { return inner_->isEnabled(e); }
    std::optional<KeyEquivalent> keyEquivalent(const ElementRef& e) override {
        return inner_->keyEquivalent(e);
    }
    bool press(const ElementRef& e) override { return inner_->press(e); }

private:
    std::shared_ptr<AccessibleMenus> inner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false;
    int waiting_ = 0;
};

TEST_F(MenuItemClickerTest, AnAppThatDoesNotAnswerHoldsUpNoCaller) {
    auto gate = std::make_shared<GatedMenus>(menus_);
    MenuItemClicker clicker(apps_, gate);
    asio::io_context main;
    std::optional<Outcome> outcome;
    asio::co_spawn(main, clicker.pressOffThread(action("File", "New Tab"), kApp),
                   [&](std::exception_ptr, Outcome o) { outcome = o; });
    main.poll();
    ASSERT_TRUE(test::waitUntil([&] { return gate->waiting() == 1; }));
    // The press waits on the clicker's thread: the caller's executor goes on, and a title lookup answers at
    // once with what it knows, which is nothing yet.
    bool otherWork = false;
    asio::post(main, [&] { otherWork = true; });
    main.poll();
    EXPECT_TRUE(otherWork);
    EXPECT_FALSE(outcome);
    auto muteAction = action("Controls", "mute");
    muteAction.alternate = "Unmute";
    EXPECT_EQ(clicker.presentTitle(muteAction, kApp), std::nullopt);

    gate->open();
    ASSERT_TRUE(test::waitUntil([&] {
        main.poll();
        return outcome.has_value();
    }));
    EXPECT_EQ(*outcome, Outcome(MenuItemClicker::Pressed{"New Tab"}));
    EXPECT_EQ(newTab_->presses, 1);
    // The lookup asked for meanwhile has answered by the time a later one is made.
    EXPECT_TRUE(test::waitUntil([&] { return clicker.presentTitle(muteAction, kApp) == "Unmute"; }));
}

} // namespace
} // namespace velto
