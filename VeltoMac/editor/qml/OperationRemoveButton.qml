import QtQuick
import Velto.Settings
import "qrc:/velto/settings/qml"

// A small bordered button for a destructive action: its title in red.
Rectangle {
    id: button
    property string title
    signal clicked()

    implicitWidth: label.implicitWidth + 20
    implicitHeight: 22
    width: implicitWidth
    height: implicitHeight
    radius: 5
    color: mouse.pressed ? Qt.rgba(1, 0.27, 0.23, 0.22)
         : mouse.containsMouse ? Qt.rgba(1, 0.27, 0.23, 0.14) : SettingsTheme.controlFill
    border.width: 1
    border.color: mouse.containsMouse ? Qt.rgba(1, 0.27, 0.23, 0.35) : SettingsTheme.controlBorder
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.onPressAction: button.clicked()
    Keys.onSpacePressed: button.clicked()
    Keys.onReturnPressed: button.clicked()

    Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: 8
        color: "transparent"
        border.width: 2
        border.color: SettingsTheme.accent
        opacity: 0.6
        visible: button.activeFocus
    }

    SettingsText {
        id: label
        anchors.centerIn: parent
        text: button.title
        wrapMode: Text.NoWrap
        color: SettingsTheme.red
        font.pixelSize: SettingsTheme.caption
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
