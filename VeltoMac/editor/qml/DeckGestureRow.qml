import QtQuick
import Velto.Settings

// One gesture of the key gestures editor: its glyph and name with the recorder of a chord of its own, and
// under them the picker of its exit, as wide as the row, so the exits' names and long chords are shown
// whole. `row` is the pane model's map for the gesture.
Item {
    id: gestureRow
    property var row: ({})
    signal chosen(int entry)
    signal recorded(int keyCode, double flags)

    implicitHeight: picker.y + picker.implicitHeight

    Text {
        id: glyph
        width: 20
        anchors.verticalCenter: label.verticalCenter
        horizontalAlignment: Text.AlignHCenter
        text: gestureRow.row.glyph || ""
        color: SettingsTheme.primary
        font.pixelSize: 14
        font.weight: Font.DemiBold
    }
    Text {
        id: label
        x: glyph.width + 10
        width: Math.min(implicitWidth, (unavailableBadge.visible ? unavailableBadge.x : recorder.x) - 10 - x)
        height: recorder.height
        verticalAlignment: Text.AlignVCenter
        text: gestureRow.row.label || ""
        color: SettingsTheme.secondary
        font.pixelSize: SettingsTheme.callout
        elide: Text.ElideRight
    }
    // An exit this desktop cannot run stays chosen, marked with the incomplete badge that says why.
    Rectangle {
        id: unavailableBadge
        objectName: "deck.gestures.unavailable." + (gestureRow.row.gesture || "")
        readonly property string why: gestureRow.row.unavailable || ""
        visible: why !== ""
        width: 12
        height: 12
        radius: 6
        x: recorder.x - 8 - width
        anchors.verticalCenter: recorder.verticalCenter
        color: SettingsTheme.orange
        Accessible.role: Accessible.StaticText
        Accessible.name: why
        Text {
            anchors.centerIn: parent
            text: "!"
            color: "white"
            font.pixelSize: 9
            font.weight: Font.Black
        }
        HoverHandler { id: badgeHover }
        DeckHelpTip {
            text: unavailableBadge.why
            visible: badgeHover.hovered
        }
    }
    ShortcutRecorderField {
        id: recorder
        x: gestureRow.width - width
        // The chord takes the room the name leaves.
        maximumWidth: gestureRow.width - label.x - label.implicitWidth - 10 - (unavailableBadge.visible ? 20 : 0)
        chord: gestureRow.row.chord || ""
        onRecorded: (keyCode, flags) => gestureRow.recorded(keyCode, flags)
    }
    DeckGesturePicker {
        id: picker
        objectName: "deck.gestures." + (gestureRow.row.gesture || "")
        x: label.x
        y: recorder.height + 4
        width: gestureRow.width - x
        model: gestureRow.row.entries || []
        selection: gestureRow.row.current === undefined ? -1 : gestureRow.row.current
        Accessible.name: gestureRow.row.label || ""
        onActivated: index => gestureRow.chosen(index)
    }
}
