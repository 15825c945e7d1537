// The panel's symbol images from an icon folder in the user's home that stalls after start (a network home
// that stops answering): the window's thread goes on answering while the images are looked up and read.

#include "VeltoMac/app/SymbolImageProvider.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/GuiThreadStall.h"
#include "tests/support/QtTestLoop.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledFolder.h"

#include <QColor>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace velto {
namespace {

namespace fs = std::filesystem;

// The user's own copy of a folder of the Adwaita theme, which the panel's symbols are looked up in, and a
// scene that draws them through the program's provider on Qt Quick's image thread.
class SymbolImagesTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(icons);
        std::ofstream(icons.parent_path() / "index.theme")
            << "[Icon Theme]\nName=Adwaita\nDirectories=mine\n\n"
               "[mine]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n";
    }

    void install(const std::string& name) const {
        std::ofstream(icons / (name + ".svg"))
            << R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>)";
    }

    // The window of `qml`, shown; none when it could not be made.
    QQuickWindow* show(const char* qml) {
        engine.addImageProvider("symbol", new SymbolImageProvider);
        QQmlComponent component(&engine);
        component.setData(qml, QUrl("qrc:/velto/qml/SymbolImagesTestScene.qml"));
        scene.reset(component.create());
        EXPECT_TRUE(scene) << component.errorString().toStdString();
        auto* window = qobject_cast<QQuickWindow*>(scene.get());
        return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
    }

    test::ScopedTemporaryDirectory home;
    const fs::path icons = home.path() / "icons/Adwaita/mine";
    const test::ScopedEnv data{"XDG_DATA_HOME", home.path().string()};
    QQmlEngine engine;
    std::unique_ptr<QObject> scene;
};

TEST_F(SymbolImagesTest, IconsInAHomeThatStallsHoldNoWindow) {
    VELTO_REQUIRE_DISPLAY();
    const char* names[] = {"velto-test-one-symbolic", "velto-test-two-symbolic", "velto-test-three-symbolic"};
    for (const char* name : names)
        install(name);
    test::StalledFolder stalls(icons);
    if (!stalls.isAvailable()) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";

    auto* window = show(R"(
        import QtQuick
        Window {
            width: 120; height: 40; visible: true
            property var names: []
            Row {
                Repeater {
                    model: names
                    Image { source: "image://symbol/" + modelData + "/ff8800"; sourceSize: Qt.size(16, 16); cache: false }
                }
            }
        })");
    ASSERT_TRUE(window);

    test::GuiThread ui;
    stalls.stall();
    test::spin(100);
    ui.resetLateness();
    window->setProperty("names", QStringList{names[0], names[1], names[2]});
    test::spin(3000);
    const auto worst = ui.worstLateness();
    std::fprintf(stderr, "[ lateness ] symbol images in a home that stalls: worst %lld ms\n",
                 (long long)worst.count());
    EXPECT_LT(worst, std::chrono::milliseconds(500)) << "the window's thread waited on the stalled folder";
    EXPECT_GT(stalls.waiting(), 0u) << "nothing was held by the folder";
    stalls.release();
    // Drawn once the folder answers again (the image asked for once more).
    window->setProperty("names", QStringList{});
    window->setProperty("names", QStringList{names[0]});
    const std::function<bool(QQuickItem*)> drawn = [&](QQuickItem* item) {
        if (item->property("status").toInt() == 1 && item->property("source").toString().contains(names[0]))
            return true;
        const auto children = item->childItems();
        return std::any_of(children.begin(), children.end(), drawn);
    };
    EXPECT_TRUE(test::spinUntil([&] { return drawn(window->contentItem()); }))
        << "the image is not drawn once the folder answers";
}

// An icon installed while Velto runs, after a look-up that missed it listed its folder: it is drawn when it
// is asked for again once what was listed is looked at again, with the interval the program uses.
TEST_F(SymbolImagesTest, AnIconInstalledWhileRunningIsDrawnWhenAskedAgain) {
    VELTO_REQUIRE_DISPLAY();
    auto* window = show(R"(
        import QtQuick
        Window {
            width: 40; height: 40; visible: true; color: "black"
            property string name: ""
            Image {
                source: name ? "image://symbol/" + name + "/ff8800" : ""
                sourceSize: Qt.size(16, 16); cache: false
            }
        })");
    ASSERT_TRUE(window);
    const auto drawn = [&] { return window->grabWindow().pixelColor(8, 8) == QColor("#ff8800"); };
    const auto askAgain = [&] {
        window->setProperty("name", QString());
        window->setProperty("name", QString("velto-test-later-symbolic"));
        test::spin(200);
    };

    askAgain();
    ASSERT_FALSE(drawn()) << "drawn before it was installed";
    install("velto-test-later-symbolic");
    EXPECT_TRUE(test::spinUntil(
        [&] {
            askAgain();
            return drawn();
        },
        10000))
        << "the icon installed meanwhile is not found";
}

} // namespace
} // namespace velto
