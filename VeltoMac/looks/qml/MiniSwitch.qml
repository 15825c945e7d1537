import QtQuick
import QtQuick.Controls.Basic
import Velto.Settings

// A switch in the mini control size, its label beside it (any content).
Switch {
    id: control
    spacing: 8
    padding: 0
    focusPolicy: Qt.StrongFocus

    indicator: Rectangle {
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: 26
        implicitHeight: 15
        radius: height / 2
        color: control.checked ? SettingsTheme.settingsAccentDeep : Qt.rgba(1, 1, 1, 0.18)
        border.width: control.activeFocus ? 2 : 0
        border.color: Qt.rgba(SettingsTheme.accent.r, SettingsTheme.accent.g, SettingsTheme.accent.b, 0.6)
        Behavior on color { ColorAnimation { duration: 120 } }
        Rectangle {
            x: control.checked ? parent.width - width - 1.5 : 1.5
            anchors.verticalCenter: parent.verticalCenter
            width: 12
            height: 12
            radius: 6
            color: "#ffffff"
            Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.InOutQuad } }
        }
    }
}
