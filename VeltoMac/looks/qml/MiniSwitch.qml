import QtQuick
import QtQuick.Controls.Basic
import Velto.Settings

// A switch as the settings window draws one: its label (any content, which leaves `rightPadding` for the
// switch) at the leading edge, the switch at the trailing edge. `mini` gives the mini control size.
Switch {
    id: control
    property bool mini: true
    spacing: 12
    padding: 0
    focusPolicy: Qt.StrongFocus

    indicator: Rectangle {
        id: track
        x: control.width - width - control.rightPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: control.mini ? 26 : 34
        implicitHeight: control.mini ? 15 : 20
        radius: height / 2
        color: control.checked ? SettingsTheme.accent
             : control.pressed ? SettingsTheme.controlPressed : SettingsTheme.controlFill
        border.width: 1
        border.color: control.checked ? Qt.rgba(1, 1, 1, 0.18) : SettingsTheme.controlBorder
        Behavior on color { ColorAnimation { duration: 140 } }
        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            anchors.verticalCenter: parent.verticalCenter
            width: parent.height - 4
            height: width
            radius: width / 2
            color: "#ffffff"
            border.width: 0.5
            border.color: Qt.rgba(0, 0, 0, 0.2)
            Behavior on x { NumberAnimation { duration: 140; easing.type: Easing.InOutQuad } }
        }
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: height / 2
            color: "transparent"
            border.width: 2
            border.color: SettingsTheme.accent
            opacity: 0.6
            visible: control.activeFocus
        }
    }
}
