#include "VeltoMacKit/actions/WindowTiler.h"

#include "tests/support/FakeDesktopWindows.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Screen = DesktopWindows::Screen;
using Requests = std::vector<std::string>;

// A 1440 by 900 screen with a 25-point bar at the top: the visible frame is (0, 25, 1440, 875).
const Screen kLaptop{Rect::make(0, 0, 1440, 900), Rect::make(0, 25, 1440, 875)};
// A second screen above the first, with no bar.
const Screen kAbove{Rect::make(0, -1080, 1920, 1080), Rect::make(0, -1080, 1920, 1080)};

class WindowTilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        apps_->apps["org.example.Editor"] = {400, 401};
        windows_->focused[400] = 7;
        windows_->frames[7] = Rect::make(100, 100, 800, 600);
        windows_->screenList = {kLaptop, kAbove};
        windows_->main = kLaptop;
    }

    std::shared_ptr<test::FakeRunningApplications> apps_ = std::make_shared<test::FakeRunningApplications>();
    std::shared_ptr<test::FakeDesktopWindows> windows_ = std::make_shared<test::FakeDesktopWindows>();
    WindowTiler tiler_{apps_, windows_};
};

TEST_F(WindowTilerTest, TilesLandInTheVisibleFrameAsTheUserSeesIt) {
    struct Case {
        DeckTile tile;
        Requests requests;
    };
    const Case cases[] = {
        {DeckTile::left, {"size 7 720x875", "move 7 0,25", "size 7 720x875"}},
        {DeckTile::right, {"size 7 720x875", "move 7 720,25", "size 7 720x875"}},
        // The top half starts under the bar, the bottom half ends at the screen's foot.
        {DeckTile::top, {"size 7 1440x437.5", "move 7 0,25", "size 7 1440x437.5"}},
        {DeckTile::bottom, {"size 7 1440x437.5", "move 7 0,462.5", "size 7 1440x437.5"}},
        {DeckTile::fill, {"size 7 1440x875", "move 7 0,25", "size 7 1440x875"}},
        {DeckTile::centre, {"size 7 800x600", "move 7 320,162.5", "size 7 800x600"}},
    };
    for (const auto& c : cases) {
        windows_->requests.clear();
        EXPECT_TRUE(tiler_.tile(c.tile, "org.example.Editor")) << rawValue(c.tile);
        EXPECT_EQ(windows_->requests, c.requests) << rawValue(c.tile);
    }
}

TEST_F(WindowTilerTest, ScreenHoldingTheLargerPartWins) {
    struct Case {
        Rect frame;
        Screen screen;
    };
    const Case cases[] = {
        {Rect::make(0, -700, 800, 1000), kAbove},  // 700 above, 300 below
        {Rect::make(0, -300, 800, 1000), kLaptop}, // 300 above, 700 below
        {Rect::make(0, -500, 800, 1000), kLaptop}, // equal parts: the first listed
        {Rect::make(5000, 5000, 10, 10), kLaptop}, // on no screen: the first listed
    };
    for (const auto& c : cases)
        EXPECT_EQ(tiler_.screen(c.frame), c.screen) << c.frame.origin.y;

    // A tile on the screen above keeps to that screen.
    windows_->frames[7] = Rect::make(100, -900, 800, 600);
    ASSERT_TRUE(tiler_.tile(DeckTile::bottom, "org.example.Editor"));
    EXPECT_EQ(windows_->requests, (Requests{"size 7 1920x540", "move 7 0,-540", "size 7 1920x540"}));
}

TEST_F(WindowTilerTest, UnreadableFrameTilesOnTheMainScreen) {
    windows_->frames[7] = std::nullopt;
    windows_->main = kAbove;
    ASSERT_TRUE(tiler_.tile(DeckTile::centre, "org.example.Editor"));
    // Two thirds of the screen, centred.
    EXPECT_EQ(windows_->requests, (Requests{"size 7 1280x720", "move 7 320,-900", "size 7 1280x720"}));
    windows_->requests.clear();
    windows_->main.reset();
    EXPECT_FALSE(tiler_.tile(DeckTile::left, "org.example.Editor"));
    EXPECT_TRUE(windows_->requests.empty());
}

TEST_F(WindowTilerTest, NoWindowNoAction) {
    for (const auto& id : {std::optional<std::string>(), std::optional<std::string>("org.example.Missing")}) {
        EXPECT_FALSE(tiler_.tile(DeckTile::left, id));
        EXPECT_FALSE(tiler_.toggleFullScreen(id));
    }
    windows_->focused.clear();
    EXPECT_FALSE(tiler_.tile(DeckTile::left, "org.example.Editor"));
    EXPECT_TRUE(windows_->requests.empty());
}

TEST_F(WindowTilerTest, FullScreenTogglesAndAnUnreadableStateGoesFullScreen) {
    struct Case {
        std::optional<bool> state;
        bool fails;
        std::string request;
        bool answer;
    };
    const Case cases[] = {{false, false, "fullscreen 7 on", true},
                          {true, false, "fullscreen 7 off", true},
                          {std::nullopt, false, "fullscreen 7 on", true},
                          {false, true, "fullscreen 7 on", false}};
    for (const auto& c : cases) {
        windows_->requests.clear();
        windows_->fullScreen[7] = c.state;
        windows_->fullScreenFails = c.fails;
        EXPECT_EQ(tiler_.toggleFullScreen("org.example.Editor"), c.answer);
        EXPECT_EQ(windows_->requests, Requests{c.request});
    }
}

} // namespace
} // namespace velto
