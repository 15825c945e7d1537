#include "VeltoMacKit/icons/IconTheme.h"

#include "VeltoCore/base/HeldWait.h"
#include "VeltoMacKit/icons/IconRenderer.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledMount.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace velto {
namespace {

class IconThemeTest : public ::testing::Test {
protected:
    IconThemeTest() {
        theme("user", "Stage",
              "Inherits=hicolor\nDirectories=16x16/apps,48x48/apps,scalable/apps,32x32@2/apps\n"
              "[16x16/apps]\nSize=16\nType=Fixed\n[48x48/apps]\nSize=48\nType=Fixed\n"
              "[scalable/apps]\nSize=64\nMinSize=8\nMaxSize=128\nType=Scalable\n"
              "[32x32@2/apps]\nSize=32\nScale=2\nType=Fixed\n");
        theme("system", "hicolor", "Directories=256x256/apps\n[256x256/apps]\nSize=256\nType=Threshold\n");
        file("user/Stage/16x16/apps/small.png");
        file("user/Stage/48x48/apps/small.png");
        file("user/Stage/scalable/apps/vector.svg");
        file("user/Stage/48x48/apps/vector.png");
        file("user/Stage/32x32@2/apps/doubled.png");
        file("system/hicolor/256x256/apps/inherited.png");
        file("user/Stage/48x48/apps/shadowing.png");
        file("system/hicolor/256x256/apps/shadowing.png");
        file("pixmaps/legacy.xpm");
    }

    void theme(const std::string& base, const std::string& name, const std::string& body) {
        const auto dir = root.path() / base / name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "index.theme") << "[Icon Theme]\nName=" << name << "\n" << body;
    }
    void file(const std::string& relative) {
        const auto path = root.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }

    test::ScopedTemporaryDirectory root;
    IconTheme stage{"Stage", {root.path() / "user", root.path() / "system"}, {root.path() / "pixmaps"}};
};

TEST_F(IconThemeTest, FindsTheBestFitInTheThemeThenWhatItInheritsThenPixmaps) {
    struct Case {
        const char* name;
        int size;
        const char* found;
    };
    const Case cases[] = {
        {"small", 16, "user/Stage/16x16/apps/small.png"},
        {"small", 40, "user/Stage/48x48/apps/small.png"},
        {"vector", 48, "user/Stage/48x48/apps/vector.png"},     // an exact fixed size or
        {"vector", 100, "user/Stage/scalable/apps/vector.svg"}, // the scalable one within its range
        {"inherited", 64, "system/hicolor/256x256/apps/inherited.png"},
        {"shadowing", 256, "user/Stage/48x48/apps/shadowing.png"}, // the theme itself comes first
        {"legacy", 64, "pixmaps/legacy.xpm"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stage.find(c.name, c.size), root.path() / c.found) << c.name << " " << c.size;
    for (const char* missing : {"doubled", "nothing", "", "../Stage/16x16/apps/small"})
        EXPECT_FALSE(stage.find(missing, 32)) << missing;
}

// A pipe or a link to /dev/zero standing as a theme's index in a folder searched first is no index: the
// themes are found in the folders after it, and the look-up ends.
TEST_F(IconThemeTest, AnIndexThatIsNoFileIsPassedOver) {
    const auto planted = root.path() / "planted";
    std::filesystem::create_directories(planted / "Stage");
    std::filesystem::create_directories(planted / "hicolor");
    ASSERT_EQ(::mkfifo((planted / "Stage/index.theme").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", planted / "hicolor/index.theme");
    const IconTheme theme{"Stage", {planted, root.path() / "user", root.path() / "system"}, {}};
    EXPECT_EQ(theme.find("small", 16), root.path() / "user/Stage/16x16/apps/small.png");
    EXPECT_EQ(theme.find("inherited", 64), root.path() / "system/hicolor/256x256/apps/inherited.png");
}

// Each folder is listed once and a look-up answered from what was listed; what was listed is looked at again
// when an icon is asked for, so that what changes while Velto runs is found: an icon put in a size folder,
// a size folder made, a theme installed in a folder searched first, an icon removed.
TEST_F(IconThemeTest, WhatChangesInTheFoldersIsFoundAtTheNextLookUp) {
    const IconTheme looking{"Stage",
                            {root.path() / "first", root.path() / "user", root.path() / "system"},
                            {},
                            std::chrono::milliseconds(0)};
    struct Case {
        const char* change;
        std::function<void()> make;
        const char* name;
        int size;
        // None: not found.
        const char* found;
    };
    const Case cases[] = {
        {"an icon put in a size folder", [&] { file("user/Stage/16x16/apps/added.png"); }, "added", 16,
         "user/Stage/16x16/apps/added.png"},
        {"a size folder made with an icon in it", [&] { file("user/Stage/scalable/apps/later.svg"); },
         "later", 100, "user/Stage/scalable/apps/later.svg"},
        {"a theme installed in a folder searched first",
         [&] {
             theme("first", "Stage", "Directories=16x16/apps\n[16x16/apps]\nSize=16\nType=Fixed\n");
             file("first/Stage/16x16/apps/small.png");
         },
         "small", 16, "first/Stage/16x16/apps/small.png"},
        {"an icon removed",
         [&] { std::filesystem::remove(root.path() / "user/Stage/48x48/apps/shadowing.png"); }, "shadowing",
         256, "system/hicolor/256x256/apps/shadowing.png"},
        {"the last one removed",
         [&] { std::filesystem::remove(root.path() / "user/Stage/16x16/apps/added.png"); }, "added", 16,
         nullptr},
    };
    // Folders changed long ago, so that only a change of their own has them listed again.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path()))
        if (entry.is_directory())
            std::filesystem::last_write_time(entry.path(), std::filesystem::file_time_type::clock::now() -
                                                               std::chrono::hours(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // Listed before the change.
        looking.find(c.name, c.size);
        c.make();
        const auto found = looking.find(c.name, c.size);
        if (c.found)
            EXPECT_EQ(found, root.path() / c.found);
        else
            EXPECT_FALSE(found);
    }
}

// The look-ups answer from what was listed, with no look at the folders by name while it is recent: a
// hundred names tried in a theme of many size folders reach the folders not once, and so do not wait on a
// folder that stalls meanwhile.
TEST(IconThemeListingTest, LookUpsAnswerFromWhatWasListed) {
    test::ScopedTemporaryDirectory root;
    const auto backing = root.path() / "backing";
    std::string directories, sections;
    for (int size = 8; size <= 512; size += 8)
        for (const char* context : {"apps", "actions", "devices", "places", "status"}) {
            const std::string dir = std::to_string(size) + "x" + std::to_string(size) + "/" + context;
            directories += (directories.empty() ? "" : ",") + dir;
            sections += "[" + dir + "]\nSize=" + std::to_string(size) + "\nType=Fixed\n";
        }
    std::filesystem::create_directories(backing / "Many");
    std::ofstream(backing / "Many/index.theme")
        << "[Icon Theme]\nName=Many\nDirectories=" << directories << "\n"
        << sections;
    std::filesystem::create_directories(backing / "Many/48x48/apps");
    std::ofstream(backing / "Many/48x48/apps/there.png") << "x";
    test::StalledMount mount(backing, root.path() / "icons");
    if (!mount.isAvailable()) GTEST_SKIP() << "no FUSE mount can be made here";
    const IconTheme many{"Many", {root.path() / "icons"}, {}, std::chrono::hours(1)};
    ASSERT_EQ(many.find("there", 48), root.path() / "icons/Many/48x48/apps/there.png");
    // A miss lists the themes after it too.
    ASSERT_FALSE(many.find("nothing", 48));

    mount.stall();
    auto looked = std::async(std::launch::async, [&] {
        int found = 0;
        for (int i = 0; i < 100; ++i)
            found += many.find("missing-" + std::to_string(i), 48).has_value() +
                     many.find("there", 32).has_value();
        return found;
    });
    const bool answered = looked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const auto reached = mount.waiting();
    mount.release();
    ASSERT_TRUE(answered) << "a look-up waited on the folder";
    EXPECT_EQ(reached, 0u);
    EXPECT_EQ(looked.get(), 100);
}

// A theme's folder that stalls after it was listed holds no look-up past the reader's bound, on a thread a
// person waits on: the look-up answers from what was listed before. The look it left keeps what it lists
// once the folder answers, so that an icon installed meanwhile is found then.
TEST(IconThemeListingTest, AFolderThatStallsAnswersWhatWasListedBefore) {
    test::ScopedTemporaryDirectory root;
    const auto backing = root.path() / "backing";
    std::filesystem::create_directories(backing / "Stage/16x16/apps");
    std::ofstream(backing / "Stage/index.theme")
        << "[Icon Theme]\nName=Stage\nDirectories=16x16/apps\n[16x16/apps]\nSize=16\nType=Fixed\n";
    std::ofstream(backing / "Stage/16x16/apps/kept.png") << "x";
    test::StalledMount mount(backing, root.path() / "icons");
    if (!mount.isAvailable()) GTEST_SKIP() << "no FUSE mount can be made here";
    const IconTheme stage{"Stage", {root.path() / "icons"}, {}, std::chrono::milliseconds(0)};
    const auto kept = root.path() / "icons/Stage/16x16/apps/kept.png";
    ASSERT_EQ(stage.find("kept", 16), kept);

    mount.stall();
    std::ofstream(backing / "Stage/16x16/apps/new.png") << "x";
    auto looked = std::async(std::launch::async, [&] {
        setPersonWaitsOnThisThread(true);
        return std::pair(stage.find("kept", 16), stage.find("new", 16));
    });
    const bool answered = looked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_GT(mount.waiting(), 0u) << "nothing reached the folder that stalls";
    mount.release();
    ASSERT_TRUE(answered) << "a look-up waited on the folder";
    const auto [heldKept, heldNew] = looked.get();
    EXPECT_EQ(heldKept, kept);
    EXPECT_FALSE(heldNew);
    const auto added = root.path() / "icons/Stage/16x16/apps/new.png";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stage.find("new", 16) != added && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stage.find("new", 16), added);
}

TEST(IconRendererTest, FilesDrawnSquareAndEncoded) {
    const auto adwaita = IconTheme("Adwaita").find("application-x-executable", 256);
    ASSERT_TRUE(adwaita);
    const QImage image = IconRenderer::renderFile(*adwaita, 128);
    ASSERT_EQ(image.size(), QSize(128, 128));
    const auto png = IconRenderer::pngData(image);
    const QImage decoded = QImage::fromData(png.data(), int(png.size()), "PNG");
    EXPECT_EQ(decoded.size(), QSize(128, 128));
    EXPECT_TRUE(IconRenderer::renderFile("/nonexistent/icon.svg", 64).isNull());
    EXPECT_TRUE(IconRenderer::pngData(QImage()).empty());

    // A shadow keeps the layer's coverage in total and spreads it.
    QImage dot = IconRenderer::canvas(64);
    dot.setPixel(32, 32, qRgba(255, 255, 255, 255));
    const QImage soft = IconRenderer::shadow(dot, 8, QColor(0, 0, 0, 255));
    EXPECT_GT(qAlpha(soft.pixel(36, 32)), 0);
    EXPECT_LT(qAlpha(soft.pixel(32, 32)), 255);
    EXPECT_EQ(qAlpha(soft.pixel(0, 0)), 0);
}

} // namespace
} // namespace velto
