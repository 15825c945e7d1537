// The panel's text links do the same whether they are clicked or pressed by a screen reader: one with an
// address opens it through the hub, one without runs its own action.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/support/QtTestLoop.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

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
    // The name must be in the root context before the scene is created, because the QML finds the
    // bridge by looking up "hub" there.
    engine.rootContext()->setContextProperty("hub", &hub);
    QQmlComponent component(&engine);
    // The scene is given an address in the panel's own QML folder, since QML looks for a type such
    // as LinkButton beside the document that uses it.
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
        // All four cases share one scene, so both records are emptied first; otherwise the address
        // opened by the first case would still be there in the second.
        hub.opened.clear();
        window->setProperty("ran", 0);
        auto* link = window->findChild<QQuickItem*>(c.link);
        ASSERT_TRUE(link) << c.name;
        if (c.byScreenReader) {
            // This takes the route of an assistive tool, through the item's accessible interface,
            // and no mouse event is involved. Either pointer may be null, so both are checked
            // before the press.
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(link);
            ASSERT_TRUE(accessible && accessible->actionInterface()) << c.name;
            accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        } else {
            // The click needs window coordinates, so the item's centre is mapped out of the
            // column: an item 80 by 20 placed at (0, 30) is clicked at (40, 40).
            QTest::mouseClick(window, Qt::LeftButton, {},
                              link->mapToScene(QPointF(link->width() / 2, link->height() / 2)).toPoint());
        }
        test::spin(20);
        const bool address = std::string_view(c.link) == "address";
        // Joining the list also catches repeats: an address opened twice gives two addresses with
        // a space between, and an action that reached the hub gives a non-empty string.
        EXPECT_EQ(hub.opened.join(" ").toStdString(), address ? "https://example.org/update" : "") << c.name;
        EXPECT_EQ(window->property("ran").toInt(), address ? 0 : 1) << c.name;
    }
}

} // namespace
} // namespace velto

#include "LinkButtonTest.moc"
