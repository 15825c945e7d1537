import QtQuick
import QtQuick.Controls.Basic as Controls

// The panel in its window (the tray's popup, or a normal window without a tray): as tall as the panel, but
// no taller than the screen has room for (`maximumHeight`, set by the application); past that it scrolls.
Flickable {
    id: frame
    objectName: "menubar.scroller"
    property real maximumHeight: Number.MAX_VALUE
    readonly property alias panel: panel

    width: panel.width
    height: Math.min(panel.implicitHeight, maximumHeight)
    contentWidth: width
    contentHeight: panel.implicitHeight
    interactive: contentHeight > height + 0.5
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    Controls.ScrollBar.vertical: Controls.ScrollBar {
        policy: frame.interactive ? Controls.ScrollBar.AlwaysOn : Controls.ScrollBar.AlwaysOff
        width: 10
        rightPadding: 3
        contentItem: Rectangle {
            implicitWidth: 5
            radius: 2.5
            color: Qt.rgba(1, 1, 1, 0.3)
        }
    }

    MenuBarPanel {
        id: panel
    }
}
