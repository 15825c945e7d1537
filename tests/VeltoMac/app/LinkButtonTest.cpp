// The panel's text links do the same whether they are clicked or pressed by a screen reader: one with an
// address opens it through the hub, one without runs its own action. The hub's opening waits on GIO, which
// may stall, away from the panel.

#include "VeltoMac/app/HubBridge.h"
#include "platform/linux/apps/GioAppIndex.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/GuiThreadStall.h"
#include "tests/support/QtTestLoop.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velto {
namespace {

// Stands in for the hub bridge: keeps the addresses it was asked to open.
class OpenedLinks : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void openLink(const QString& url) { opened << url; }
    QStringList opened;
};

TEST(LinkButtonTest, AClickAndAScreenReadersPressDoTheSame) {
    VELTO_REQUIRE_DISPLAY();
    OpenedLinks hub;
    QQmlEngine engine;
    engine.rootContext()->setContextProperty("hub", &hub);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        Window {
            width: 200; height: 100; visible: true
            property int ran: 0
            Column {
                LinkButton { objectName: "address"; text: "Update the app"; url: "https://example.org/update" }
                LinkButton { objectName: "action"; text: "Dismiss"; onClicked: ran += 1 }
            }
        })",
                      QUrl("qrc:/velto/qml/LinkButtonTestScene.qml"));
    std::unique_ptr<QObject> scene(component.create());
    ASSERT_TRUE(scene) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(scene.get());
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    struct Case {
        const char* name;
        const char* link;
        bool byScreenReader;
    };
    const Case cases[] = {
        {"a click on an address", "address", false},
        {"a screen reader's press on an address", "address", true},
        {"a click on an action", "action", false},
        {"a screen reader's press on an action", "action", true},
    };
    for (const auto& c : cases) {
        hub.opened.clear();
        window->setProperty("ran", 0);
        auto* link = window->findChild<QQuickItem*>(c.link);
        ASSERT_TRUE(link) << c.name;
        if (c.byScreenReader) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(link);
            ASSERT_TRUE(accessible && accessible->actionInterface()) << c.name;
            accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        } else {
            QTest::mouseClick(window, Qt::LeftButton, {},
                              link->mapToScene(QPointF(link->width() / 2, link->height() / 2)).toPoint());
        }
        test::spin(20);
        const bool address = std::string_view(c.link) == "address";
        EXPECT_EQ(hub.opened.join(" ").toStdString(), address ? "https://example.org/update" : "") << c.name;
        EXPECT_EQ(window->property("ran").toInt(), address ? 0 : 1) << c.name;
    }
}

// A link clicked while GIO is held (its thread in an open that waits in the kernel, as on a pipe or a
// network folder where it reads): the panel's thread goes on at once, and GIO's bound ends the open
// elsewhere.
TEST(LinkButtonTest, ALinkClickedWhileGioIsHeldHoldsNoPanel) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory folder;
    const std::string pipe = (folder.path() / "held").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<bool> holding{false};
    // A look-up before the click, held in GIO's thread until the pipe has a writer.
    std::thread before([&] {
        GioAppIndex::lookUpWithin(
            [pipe, &holding] {
                holding = true;
                const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            },
            std::chrono::milliseconds(60'000));
    });
    ASSERT_TRUE(test::spinUntil([&] { return holding.load(); }));
    test::GuiThread ui;
    HubBridge bridge(nullptr);
    test::spin(100);
    ui.resetLateness();
    bridge.openLink("https://example.invalid/velto");
    // Past GIO's longest wait for the open.
    test::spin(7000);
    const auto worst = ui.worstLateness();
    std::fprintf(stderr, "[ lateness ] a link clicked while GIO is held: worst %lld ms\n",
                 (long long)worst.count());
    EXPECT_LT(worst, std::chrono::milliseconds(1000)) << "the panel's thread waited on GIO";
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    before.join();
}

} // namespace
} // namespace velto

#include "LinkButtonTest.moc"
