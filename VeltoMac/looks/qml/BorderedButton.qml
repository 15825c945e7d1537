import QtQuick
import Velto.Settings

// A small bordered push button; `tinted` fills it with the accent colour, as the current choice.
Rectangle {
    id: button
    property string title
    property bool tinted: false
    property int textSize: SettingsTheme.caption
    signal clicked()

    implicitWidth: label.implicitWidth + 18
    implicitHeight: 20
    radius: 5
    color: tinted ? (mouse.pressed ? Qt.darker(SettingsTheme.settingsAccentDeep, 1.2) : SettingsTheme.settingsAccentDeep)
         : mouse.pressed ? SettingsTheme.controlPressed
         : mouse.containsMouse ? SettingsTheme.controlHover : SettingsTheme.controlFill
    border.width: 1
    border.color: tinted ? Qt.rgba(1, 1, 1, 0.18) : Qt.rgba(1, 1, 1, 0.08)
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.onPressAction: button.clicked()
    Keys.onSpacePressed: button.clicked()

    Text {
        id: label
        anchors.centerIn: parent
        text: button.title
        color: button.tinted ? "#ffffff" : SettingsTheme.primary
        font.pixelSize: button.textSize
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.clicked()
    }
}
