import QtQuick
import Velto.Settings
import "qrc:/velto/settings/qml"

// A round mark: "plus" (an outlined circle with a plus: not chosen), "minus" (a filled circle with a minus:
// remove), "cross" (a filled circle with a cross: clear) or "check" (a filled accent circle with a check:
// chosen).
Item {
    id: mark
    property string kind: "plus"
    property color colour: SettingsTheme.secondary
    property int side: 16

    width: side
    height: side

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: mark.kind === "plus" ? "transparent" : mark.colour
        border.width: mark.kind === "plus" ? 1.3 : 0
        border.color: mark.colour
    }
    // The bar of a minus, and the across bar of a plus.
    Rectangle {
        visible: mark.kind === "plus" || mark.kind === "minus"
        anchors.centerIn: parent
        width: Math.round(mark.side * 0.5)
        height: 1.6
        radius: 0.8
        color: mark.kind === "minus" ? "#15171c" : mark.colour
    }
    Rectangle {
        visible: mark.kind === "plus"
        anchors.centerIn: parent
        width: 1.6
        height: Math.round(mark.side * 0.5)
        radius: 0.8
        color: mark.colour
    }
    Repeater {
        model: mark.kind === "cross" ? [45, -45] : []
        delegate: Rectangle {
            required property int modelData
            anchors.centerIn: parent
            width: Math.round(mark.side * 0.5)
            height: 1.6
            radius: 0.8
            rotation: modelData
            color: "#15171c"
        }
    }
    SymbolIcon {
        visible: mark.kind === "check"
        anchors.centerIn: parent
        symbol: "checkmark"
        colour: "#0b1a24"
        side: Math.round(mark.side * 0.7)
    }
}
