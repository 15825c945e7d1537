import QtQuick
import QtQuick.Controls.Basic as Controls
import Velto.Editor
import Velto.Settings
import "qrc:/velto/settings/qml"

// The chord at the end of a gesture row, and the way to record a new one: a click starts listening for the
// next key press in the window, which is handed over as `recorded`; Escape or a second click stops without
// one. The field keeps no chord of its own: it shows `chord` as its row gives it.
Item {
    id: field
    // The row's keystroke as text; "" when the row's exit is not a keystroke.
    property string chord: ""
    property bool recording: false
    // The key's code and the modifier flags held with it.
    signal recorded(int keyCode, double flags)

    // The widest the row lets the field be; past that a chord is cut short and its tip shows it whole.
    property real maximumWidth: 240

    objectName: "deck.gestures.record"
    // As wide as what it shows, the keyboard symbol's field at least.
    implicitWidth: Math.max(60, Math.min(maximumWidth, Math.ceil(shown.implicitWidth) + 12))
    implicitHeight: 20
    width: implicitWidth
    height: implicitHeight

    Accessible.role: Accessible.Button
    Accessible.name: chord.length === 0 ? "Record a shortcut" : "Shortcut " + chord
    Accessible.onPressAction: field.recording = !field.recording

    Rectangle {
        anchors.fill: parent
        radius: 5
        color: Qt.rgba(1, 1, 1, SettingsTheme.quaternary.a * (field.recording ? 0.7 : 0.35))
    }

    Text {
        id: shown
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        visible: field.recording || field.chord.length > 0
        text: field.recording ? "Press keys\u2026" : field.chord
        textFormat: Text.PlainText
        color: field.recording ? SettingsTheme.accent : SettingsTheme.primary
        font.family: SettingsTheme.monospace
        font.pixelSize: 11
        font.weight: Font.DemiBold
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    SymbolIcon {
        anchors.centerIn: parent
        visible: !field.recording && field.chord.length === 0
        symbol: "keyboard"
        colour: SettingsTheme.secondary
        side: 13
    }

    // Drawn over the fill, inside the edge.
    Rectangle {
        anchors.fill: parent
        radius: 5
        color: "transparent"
        border.width: 1.5
        border.color: field.recording ? SettingsTheme.accent : "transparent"
    }

    HoverHandler {
        id: hover
        cursorShape: Qt.PointingHandCursor
    }
    // Stays up through a click, which changes what it says.
    DeckHelpTip {
        visible: hover.hovered
        closePolicy: Controls.Popup.NoAutoClose
        text: field.recording ? "Press the keys you want, or Escape to cancel"
            : shown.truncated ? field.chord + "\n" + "Record your own shortcut" : "Record your own shortcut"
    }
    // Every click toggles, a quick second one included.
    TapHandler {
        onTapped: field.recording = !field.recording
    }

    // The capture exists only while the field records, and takes the window's keyboard focus.
    Loader {
        width: 0
        height: 0
        active: field.recording
        sourceComponent: KeyCapture {
            onKey: (keyCode, flags) => {
                field.recording = false
                field.recorded(keyCode, flags)
            }
            onCancelled: field.recording = false
        }
    }
}
