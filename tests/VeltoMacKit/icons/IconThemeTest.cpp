#include "VeltoMacKit/icons/IconTheme.h"

#include "VeltoMacKit/icons/IconRenderer.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
