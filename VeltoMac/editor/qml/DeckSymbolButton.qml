import QtQuick
import Velto.Settings
import "qrc:/velto/settings/qml" as Settings

// A borderless button at the small control size that shows one symbol: a quiet fill while hovered or
// pressed, dimmed while unavailable. `label` is what assistive technology reads; `help` shows on hover, also
// while the button is unavailable (it may say why).
Item {
    id: button
    property string symbol
    property string label
    property string help
    property bool available: true
    signal clicked()

    implicitWidth: 20
    implicitHeight: 20
    width: implicitWidth
    height: implicitHeight
    opacity: available ? 1 : 0.35

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.description: help
    Accessible.onPressAction: if (available) button.clicked()

    Rectangle {
        anchors.fill: parent
        radius: 5
        color: mouse.pressed ? SettingsTheme.controlPressed : SettingsTheme.controlHover
        visible: button.available && (mouse.containsMouse || mouse.pressed)
    }
    Settings.SymbolIcon {
        anchors.centerIn: parent
        symbol: button.symbol
        side: 12
        colour: SettingsTheme.primary
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: if (button.available) button.clicked()
    }
    DeckHelpTip {
        text: button.help
        visible: mouse.containsMouse && button.help.length > 0
    }
}
