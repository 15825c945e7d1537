import QtQuick
import Velto.Settings

// A horizontal slider over [from, to] in steps of `stepSize`. Dragging, clicking on the track and the arrow
// keys ask for each new step as it is reached (`moved`); the knob shows `value`, which the owner keeps.
Item {
    id: slider
    property real from: 0
    property real to: 1
    property real stepSize: 0
    property real value: 0
    signal moved(real value)

    readonly property real position: to > from ? Math.max(0, Math.min(1, (value - from) / (to - from))) : 0
    readonly property int knobSide: 16

    implicitWidth: 160
    implicitHeight: 20
    activeFocusOnTab: true

    Accessible.role: Accessible.Slider
    Accessible.name: objectName

    function snapped(v) {
        var clamped = Math.max(from, Math.min(to, v))
        if (stepSize > 0)
            clamped = from + Math.round((clamped - from) / stepSize) * stepSize
        return Math.max(from, Math.min(to, clamped))
    }
    function valueAt(x) {
        var travel = Math.max(1, width - knobSide)
        return snapped(from + (x - knobSide / 2) / travel * (to - from))
    }
    function request(v) {
        if (v !== slider.value)
            slider.moved(v)
    }

    Keys.onLeftPressed: request(snapped(value - (stepSize > 0 ? stepSize : (to - from) / 100)))
    Keys.onDownPressed: request(snapped(value - (stepSize > 0 ? stepSize : (to - from) / 100)))
    Keys.onRightPressed: request(snapped(value + (stepSize > 0 ? stepSize : (to - from) / 100)))
    Keys.onUpPressed: request(snapped(value + (stepSize > 0 ? stepSize : (to - from) / 100)))

    Rectangle {
        id: groove
        x: slider.knobSide / 2
        width: slider.width - slider.knobSide
        height: 4
        radius: 2
        anchors.verticalCenter: parent.verticalCenter
        color: SettingsTheme.controlFill
        border.width: 0.5
        border.color: SettingsTheme.controlBorder

        Rectangle {
            width: groove.width * slider.position
            height: parent.height
            radius: 2
            color: SettingsTheme.accent
        }
    }

    Rectangle {
        id: knob
        width: slider.knobSide
        height: slider.knobSide
        radius: width / 2
        anchors.verticalCenter: parent.verticalCenter
        x: groove.x + groove.width * slider.position - width / 2
        color: mouse.pressed ? "#e4e6ea" : "white"
        border.width: 0.5
        border.color: Qt.rgba(0, 0, 0, 0.25)

        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: SettingsTheme.accent
            opacity: 0.6
            visible: slider.activeFocus
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        preventStealing: true
        onPressed: (event) => slider.request(slider.valueAt(event.x))
        onPositionChanged: (event) => {
            if (pressed)
                slider.request(slider.valueAt(event.x))
        }
    }
}
