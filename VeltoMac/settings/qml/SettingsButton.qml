import QtQuick
import Velto.Settings

// A push button in one of three styles: "default" (the accent-filled button of a pane), "bordered" (small,
// quiet) and "link" (small, text only).
Item {
    id: button
    property string title
    property string kind: "bordered"
    signal clicked()

    readonly property bool small: kind !== "default"

    implicitWidth: label.implicitWidth + (kind === "link" ? 4 : (small ? 18 : 24))
    implicitHeight: small ? 20 : 24
    width: implicitWidth
    height: implicitHeight
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.onPressAction: button.clicked()
    Keys.onSpacePressed: button.clicked()
    Keys.onReturnPressed: button.clicked()

    Rectangle {
        anchors.fill: parent
        visible: button.kind !== "link"
        radius: button.small ? 5 : 6
        gradient: Gradient {
            GradientStop {
                position: 0
                color: button.kind === "default"
                       ? Qt.lighter(SettingsTheme.settingsAccentDeep, mouse.pressed ? 0.95 : 1.08)
                       : (mouse.pressed ? SettingsTheme.controlPressed
                                        : mouse.containsMouse ? SettingsTheme.controlHover : SettingsTheme.controlFill)
            }
            GradientStop {
                position: 1
                color: button.kind === "default"
                       ? Qt.darker(SettingsTheme.settingsAccentDeep, mouse.pressed ? 1.25 : 1.1)
                       : (mouse.pressed ? SettingsTheme.controlPressed
                                        : mouse.containsMouse ? SettingsTheme.controlHover : SettingsTheme.controlFill)
            }
        }
        border.width: 1
        border.color: button.kind === "default" ? Qt.rgba(1, 1, 1, 0.16) : SettingsTheme.controlBorder
    }

    Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: 8
        color: "transparent"
        border.width: 2
        border.color: SettingsTheme.accent
        opacity: 0.6
        visible: button.activeFocus && button.kind !== "link"
    }

    SettingsText {
        id: label
        anchors.centerIn: parent
        text: button.title
        wrapMode: Text.NoWrap
        font.pixelSize: button.small ? SettingsTheme.caption : SettingsTheme.body
        font.underline: button.kind === "link" && mouse.containsMouse
        color: button.kind === "link" ? SettingsTheme.accent
             : button.kind === "default" ? "white" : SettingsTheme.primary
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
