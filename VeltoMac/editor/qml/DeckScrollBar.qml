import QtQuick
import QtQuick.Controls.Basic as Controls

// The thin overlay scroll bar of the library's lists, shown while the list is longer than its box.
Controls.ScrollBar {
    width: 10
    rightPadding: 3
    policy: size < 1 ? Controls.ScrollBar.AsNeeded : Controls.ScrollBar.AlwaysOff
    contentItem: Rectangle {
        implicitWidth: 5
        radius: 2.5
        color: Qt.rgba(1, 1, 1, 0.3)
    }
}
