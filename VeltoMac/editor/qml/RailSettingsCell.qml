import QtQuick
import Velto.Looks
import "qrc:/velto/looks" as Looks
import Velto.Settings

// One key of the trackpad dock: the app under the glass, or the empty well (with a plus mark and a pick
// button when the key is editable). An editable key with an app shows a remove button while the pointer is
// over it, can be dragged as its application's file and takes dropped files.
Item {
    id: cell
    // RailSettingsCell::toMap: slot, hasApp, name, path, fileUrl, editable, toolTip, accessibleLabel,
    // pickLabel, removeLabel.
    property var key: ({})
    property var appearance
    property var icon
    // Whether the key offers a pick button when empty.
    property bool pickable: false
    readonly property int slot: key.slot !== undefined ? key.slot : 0
    readonly property bool hasApp: key.hasApp === true
    readonly property bool editable: key.editable === true
    readonly property bool hovering: hover.hovered
    readonly property string toolTipText: key.toolTip || ""
    readonly property string accessibleLabel: key.accessibleLabel || ""
    signal pickRequested()
    signal clearRequested()
    signal dragStarted()
    // Files dropped on the key; the handler says whether it took them.
    property var dropHandler: null

    objectName: "rail.cell." + slot
    implicitWidth: 52
    implicitHeight: 52
    height: 52

    Accessible.role: hasApp ? Accessible.StaticText : Accessible.Button
    Accessible.name: accessibleLabel
    HoverHandler { id: hover }
    DeckHelpTip {
        text: cell.toolTipText
        visible: cell.hovering && cell.toolTipText.length > 0 && !cell.dragging
    }

    Looks.GlassKey {
        id: glass
        visible: cell.hasApp
        anchors.centerIn: parent
        keyWidth: 46
        icon: cell.icon
        appearance: cell.appearance
    }

    // A filled editable key is dragged as its application's file, with its picture under the pointer.
    readonly property bool dragging: dragArea.dragging
    FileDragArea {
        id: dragArea
        anchors.fill: parent
        enabled: cell.editable && cell.hasApp
        fileUrl: enabled ? cell.key.fileUrl || "" : ""
        picture: glass
        onDragStarted: cell.dragStarted()
    }

    // The empty well: the key plate's colour with a faint rim, and the plus mark on an editable key.
    Rectangle {
        id: well
        visible: !cell.hasApp
        anchors.centerIn: parent
        width: 48
        height: 48
        radius: 9
        color: Qt.rgba(7 / 255, 8 / 255, 10 / 255, 1)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, pickButton.containsMouse ? 0.28 : 0.15)
        Item {
            visible: cell.editable
            anchors.centerIn: parent
            width: 11
            height: 11
            Rectangle {
                anchors.centerIn: parent
                width: parent.width
                height: 1.5
                radius: 0.75
                color: Qt.rgba(1, 1, 1, 0.35)
            }
            Rectangle {
                anchors.centerIn: parent
                width: 1.5
                height: parent.height
                radius: 0.75
                color: Qt.rgba(1, 1, 1, 0.35)
            }
        }
    }

    // The pick button over the well of an empty editable key.
    MouseArea {
        id: pickButton
        readonly property string title: cell.key.pickLabel || ""
        visible: !cell.hasApp && cell.editable && cell.pickable
        enabled: visible
        anchors.centerIn: parent
        width: 48
        height: 48
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: cell.pickRequested()
        Accessible.role: Accessible.Button
        Accessible.name: title
        Accessible.onPressAction: cell.pickRequested()
    }

    // The remove button, in the key's top-trailing corner while the pointer is over a filled key.
    KeyRemoveButton {
        id: removeButton
        visible: cell.editable && cell.hasApp && cell.hovering && !cell.dragging
        enabled: visible
        anchors.top: parent.top
        anchors.right: glass.right
        anchors.topMargin: 3
        anchors.rightMargin: -3
        title: cell.key.removeLabel || ""
        onRemoveRequested: cell.clearRequested()
    }

    DropArea {
        anchors.fill: parent
        enabled: cell.editable
        onDropped: drop => {
            if (cell.dropHandler && cell.dropHandler(drop.urls, cell.slot))
                drop.accept(Qt.CopyAction)
            else
                drop.accepted = false
        }
    }
}
