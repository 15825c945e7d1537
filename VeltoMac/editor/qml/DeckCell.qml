import QtQuick
import Velto.Settings
import "qrc:/velto/looks" as Looks
import "qrc:/velto/settings/qml" as Settings

// One key of the deck grid: an app or an action under the glass (an action that still lacks what it needs
// dimmed, with an orange badge), or an empty well with a plus sign. While the pointer is over a filled key
// a remove button shows in its corner; a selected key wears the accent ring. A click selects; a key whose
// app resolves can be dragged as its desktop entry's file; every key takes drops of application files.
Item {
    id: cell
    // One key as DeckPaneState.keys lists it.
    property var key
    property var appearance
    property QtObject icons
    property QtObject paneState

    readonly property int slot: key.slot
    readonly property bool hovering: mouse.containsMouse
    readonly property bool showsRemoveButton: key.filled && hovering

    objectName: key.identifier
    height: 52

    Accessible.role: Accessible.Button
    Accessible.name: key.label
    Accessible.description: key.help
    Accessible.selectable: key.filled
    Accessible.selected: key.selected
    Accessible.onPressAction: paneState.tapKey(slot)

    Item {
        id: face
        anchors.centerIn: parent
        width: 48
        height: 48

        Looks.GlassKey {
            id: glass
            anchors.centerIn: parent
            visible: cell.key.face !== "empty"
            keyWidth: 46
            appearance: cell.appearance
            icon: cell.key.face === "app" ? cell.icons.app(cell.key.path, 96)
                : cell.key.face === "action" ? cell.icons.action(cell.key.kind) : undefined
            dimmed: cell.key.incomplete
        }
        Rectangle {
            anchors.fill: parent
            visible: cell.key.face === "empty"
            radius: 9
            color: Qt.rgba(7 / 255, 8 / 255, 10 / 255, 1)
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.15)
            Settings.SymbolIcon {
                anchors.centerIn: parent
                symbol: "plus"
                side: 11
                colour: Qt.rgba(1, 1, 1, 0.35)
            }
        }
    }

    FileDragArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        fileUrl: cell.key.url
        picture: face
        onTapped: cell.paneState.tapKey(cell.slot)
        onDragStarted: cell.paneState.beginDeckDrag(cell.slot)
    }

    DropArea {
        anchors.fill: parent
        onEntered: (drag) => { drag.accepted = drag.hasUrls }
        onDropped: (drop) => {
            if (cell.paneState.dropOnDeck(drop.urls, cell.slot))
                drop.accept(Qt.CopyAction)
            else
                drop.accepted = false
        }
    }

    KeyRemoveButton {
        id: removeButton
        visible: cell.showsRemoveButton
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 3
        title: cell.key.removeLabel
        onRemoveRequested: cell.paneState.clearKey(cell.slot)
    }

    Rectangle {
        anchors.fill: parent
        visible: cell.key.selected
        radius: 10
        color: "transparent"
        border.width: 2
        border.color: SettingsTheme.accent
    }

    // The incomplete badge overhangs the key's bottom-trailing corner by 3 points, over the selection ring;
    // a rim of the plate's colour sets it off from the key.
    Rectangle {
        visible: cell.key.incomplete
        width: 17
        height: 17
        radius: width / 2
        x: face.x + glass.x + glass.width - width + 3
        y: face.y + glass.y + glass.height - height + 3
        color: SettingsTheme.orange
        border.width: 1.5
        border.color: Qt.rgba(11 / 255, 12 / 255, 15 / 255, 1)
        Text {
            anchors.fill: parent
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: "!"
            color: "white"
            font.pixelSize: 12
            font.weight: Font.Black
        }
    }

    DeckHelpTip {
        text: cell.key.help
        visible: cell.hovering && !mouse.pressed && !mouse.dragging
    }
}
