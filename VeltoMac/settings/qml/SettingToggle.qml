import QtQuick
import Velto.Settings

// A setting with a switch: its title at the left, the switch at the right. A click anywhere on the row or
// Space asks for the other state; the owner decides (`checked` follows the owner's value, never itself).
Item {
    id: toggle
    property string title
    property bool checked: false
    signal toggled()

    width: parent ? parent.width : implicitWidth
    implicitWidth: label.implicitWidth + 12 + track.width
    implicitHeight: Math.max(label.implicitHeight, track.height)
    activeFocusOnTab: true

    Accessible.role: Accessible.CheckBox
    Accessible.name: title
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onToggleAction: toggle.toggled()
    Accessible.onPressAction: toggle.toggled()
    Keys.onSpacePressed: toggle.toggled()

    SettingsText {
        id: label
        anchors.left: parent.left
        anchors.right: track.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: toggle.title
        wrapMode: Text.Wrap
    }

    Rectangle {
        id: track
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 34
        height: 20
        radius: height / 2
        color: toggle.checked ? SettingsTheme.accent : (mouse.pressed ? SettingsTheme.controlPressed : SettingsTheme.controlFill)
        border.width: 1
        border.color: toggle.checked ? Qt.rgba(1, 1, 1, 0.18) : SettingsTheme.controlBorder
        Behavior on color { ColorAnimation { duration: 140 } }

        Rectangle {
            width: track.height - 4
            height: width
            radius: width / 2
            y: 2
            x: toggle.checked ? track.width - width - 2 : 2
            color: "white"
            border.width: 0.5
            border.color: Qt.rgba(0, 0, 0, 0.2)
            Behavior on x { NumberAnimation { duration: 140; easing.type: Easing.InOutQuad } }
        }
    }

    Rectangle {
        anchors.fill: track
        anchors.margins: -3
        radius: height / 2
        color: "transparent"
        border.width: 2
        border.color: SettingsTheme.accent
        opacity: 0.6
        visible: toggle.activeFocus
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        onClicked: toggle.toggled()
    }
}
