// What the hub's publishers and the deck editor ask of the desktop's entries on the GUI thread, with a folder
// it reads on a mount that stops answering after start (a network home, or a system folder of
// $XDG_DATA_DIRS on one): each call comes back while the folder holds, with what was told before; and once
// the folder answers, it is asked again and told.

#include "VeltoCore/base/HeldWait.h"
#include "platform/linux/apps/DesktopEntryBundles.h"
#include "platform/linux/apps/DesktopFavourites.h"
#include "platform/linux/apps/DesktopKeyIcons.h"
#include "platform/linux/apps/WatchedAppBundles.h"
#include "tests/platform/linux/apps/XdgTree.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledMount.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The third system folder of the tree ($XDG_DATA_DIRS), on a mount of its own that stalls.
class FoldersThatStallTest : public ::testing::Test {
protected:
    void SetUp() override {
        entry("applications/org.example.Far.desktop", "Name=Far\nIcon=velto-far-app\n");
        fs::create_directories(backing.path() / "icons/hicolor/scalable/apps");
        std::ofstream(backing.path() / "icons/hicolor/index.theme")
            << "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n"
               "[scalable/apps]\nSize=48\nMinSize=1\nMaxSize=512\nType=Scalable\n";
        std::ofstream(backing.path() / "icons/hicolor/scalable/apps/velto-far-app.svg")
            << "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><rect width='16' height='16'/>"
               "</svg>";
        mount.emplace(backing.path(), sys3);
        if (!mount->isAvailable()) GTEST_SKIP() << "no FUSE mount can be made here";
    }
    void TearDown() override {
        mount.reset();
        std::error_code ignored;
        fs::remove(sys3, ignored);
    }

    void entry(const std::string& relative, const std::string& body) {
        const fs::path file = backing.path() / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=true\n" << body;
    }

    // Whether `told` holds within 10 s, asked again and again once the folder answers.
    static bool toldAgain(const std::function<bool()>& told) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!told()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Runs `call` as the GUI thread would (a thread a person waits on) while the mount stalls: its answer,
    // or none when it had not come back within 10 s (it waited on the folder). Something must have reached
    // the folder meanwhile. The folder answers again afterwards, and what it held ends.
    template <class Call> auto whileStalled(Call call) -> std::optional<decltype(call())> {
        using Answer = decltype(call());
        mount->stall();
        std::promise<Answer> answered;
        auto answer = answered.get_future();
        std::thread gui([&] {
            setPersonWaitsOnThisThread(true);
            answered.set_value(call());
        });
        const bool back = answer.wait_for(10s) == std::future_status::ready;
        EXPECT_GT(mount->waiting(), 0u) << "nothing reached the folder that stalls";
        mount->release();
        gui.join();
        // The look the folder held has ended once another is told.
        EXPECT_TRUE(
            toldAgain([] { return DesktopEntryBundles().applicationPathTold("org.example.Far").told; }));
        if (!back) return std::nullopt;
        return answer.get();
    }

    const fs::path sys3 = test::XdgTree::root / "sys3";
    const std::string far = (sys3 / "applications/org.example.Far.desktop").string();
    test::ScopedTemporaryDirectory backing;
    std::optional<test::StalledMount> mount;
};

// The entries' look-ups: by identifier, by file, by a path that names the folder through a link, and whether
// an app is listed. Asked once while the folder answers, each is answered as it was told while it holds.
TEST_F(FoldersThatStallTest, EntriesAreAnsweredAsToldBeforeAndAskedAgain) {
    const fs::path link = backing.path().parent_path() / (backing.path().filename().string() + "-link");
    fs::create_directory_symlink(sys3 / "applications", link);
    const std::string throughLink = (link / "org.example.Far.desktop").string();
    struct Case {
        const char* name;
        // The answer, as text, and whether it was told now.
        std::function<std::pair<std::string, bool>()> ask;
        std::string known;
    };
    DesktopEntryBundles bundles;
    const auto text = [](const std::optional<std::string>& s) { return s.value_or("none"); };
    const Case cases[] = {
        {"an app by its identifier",
         [&] {
             const auto told = bundles.applicationPathTold("org.example.Far");
             return std::pair{text(told.answer), told.told};
         },
         far},
        {"an app by its file",
         [&] {
             const auto told = bundles.openTold(far);
             return std::pair{told.answer ? text(told.answer->name) : "none", told.told};
         },
         "Far"},
        {"the identifier of a file reached through a link",
         [&] {
             return std::pair{text(DesktopEntryBundles::desktopFileID(throughLink)), true};
         },
         "org.example.Far"},
        {"whether an app is listed",
         [&] {
             return std::pair{std::string(bundles.isListed("org.example.Far") ? "listed" : "not"), true};
         },
         "listed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.ask(), std::pair(c.known, true)) << "while the folder answers";
        const auto held = whileStalled(c.ask);
        ASSERT_TRUE(held) << "the caller waited on the folder";
        EXPECT_EQ(held->first, c.known) << "not as it was told before";
        EXPECT_EQ(c.ask(), std::pair(c.known, true));
    }
    fs::remove(link);
}

// An app first asked for while its folder holds: the watched answers keep nothing of it, and the deck that
// asks works its keys out again at each refresh (no generation) until it is told; then it is kept.
TEST_F(FoldersThatStallTest, AWatchedAnswerThatCannotBeToldIsNotKept) {
    WatchedAppBundles watched(std::make_shared<DesktopEntryBundles>(),
                              {{test::XdgTree::root / "home/applications"}, {}});
    ASSERT_TRUE(watched.waitForFirstLook(10s));
    const auto generation = watched.generation();
    ASSERT_TRUE(generation);
    const auto held = whileStalled([&] { return watched.applicationPathTold("org.example.Far"); });
    ASSERT_TRUE(held) << "the caller waited on the folder";
    EXPECT_FALSE(held->told);
    EXPECT_FALSE(watched.generation()) << "a deck would keep what it worked out from an answer not told";
    EXPECT_EQ(watched.applicationPathTold("org.example.Far").answer, far);
    EXPECT_EQ(watched.generation(), generation);
}

// The key icons: an entry's version is the one told before; its icon is none while the folder holds, and the
// version then moves on, so that the key's cache asks for the drawing again.
TEST_F(FoldersThatStallTest, KeyIconsComeBackAndAreDrawnOnceTheFolderAnswers) {
    DesktopKeyIcons icons;
    const auto version = icons.appVersion(far);
    ASSERT_TRUE(version);
    ASSERT_TRUE(icons.appIconPNG(far, 64));
    const auto heldVersion = whileStalled([&] { return icons.appVersion(far); });
    ASSERT_TRUE(heldVersion) << "the caller waited on the folder";
    EXPECT_EQ(*heldVersion, version);
    const auto heldIcon = whileStalled([&] { return icons.appIconPNG(far, 64); });
    ASSERT_TRUE(heldIcon) << "the caller waited on the folder";
    EXPECT_FALSE(*heldIcon);
    EXPECT_TRUE(icons.appIconPNG(far, 64));
    const auto after = icons.appVersion(far);
    EXPECT_TRUE(after && after != version) << "the icon's lack would be kept under the same version";
}

// Plasma's launchers in a configuration folder on the mount: the dock stays readable, with the launchers the
// file held, while it holds.
TEST_F(FoldersThatStallTest, TheDockIsWhatItsFileLastHeld) {
    fs::create_directories(backing.path() / "config");
    std::ofstream(backing.path() / "config" / DesktopFavourites::plasmaAppletsFile)
        << "[Containments][1][Applets][2]\nplugin=org.kde.plasma.icontasks\n"
           "[Containments][1][Applets][2][Configuration][General]\n"
           "launchers=applications:org.example.Far.desktop\n";
    const DesktopFavourites::SettingsReader noSchemas = [](const std::string&, const std::string&) {
        return std::optional<std::vector<std::string>>();
    };
    DesktopFavourites dock(noSchemas, sys3 / "config");
    const std::vector<DesktopDock::Tile> tiles{{std::nullopt, "org.example.Far", std::nullopt}};
    ASSERT_TRUE(dock.readable());
    ASSERT_EQ(dock.tiles(), tiles);
    const auto held = whileStalled([&] { return std::pair(dock.readable(), dock.tiles()); });
    ASSERT_TRUE(held) << "the caller waited on the folder";
    EXPECT_TRUE(held->first) << "a dock that did not answer is no dock that cannot be read";
    EXPECT_EQ(held->second, tiles);
}

} // namespace
} // namespace velto
