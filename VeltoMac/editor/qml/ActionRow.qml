import QtQuick
import Velto.Editor
import Velto.Settings
import "qrc:/velto/settings/qml" as Settings

// One action kind in the library: its icon, title and summary, and a mark on the kinds that need one more
// thing once placed. A click adds it to the deck.
Item {
    id: row
    property string kind
    property string title
    property string summary
    property bool needsParameter
    property QtObject icons
    property QtObject paneState
    readonly property bool hovering: hover.hovered

    objectName: "deck.action." + kind
    implicitHeight: 32

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: summary
    Accessible.onPressAction: paneState.addAction(kind)

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        radius: 5
        color: row.hovering ? Qt.rgba(0.451, 0.58, 1.0, 0.25) : "transparent"
    }
    HoverHandler { id: hover }
    MouseArea {
        anchors.fill: parent
        onClicked: row.paneState.addAction(row.kind)
    }

    DeckPaneImage {
        id: icon
        x: 8
        width: 22
        height: 22
        anchors.verticalCenter: parent.verticalCenter
        image: row.icons.action(row.kind)
    }
    Column {
        anchors.left: icon.right
        anchors.leftMargin: 8
        anchors.right: mark.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        Settings.SettingsText {
            width: parent.width
            text: row.title
            font.pixelSize: SettingsTheme.callout
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
        }
        Settings.SettingsText {
            width: parent.width
            text: row.summary
            color: SettingsTheme.secondary
            font.pixelSize: SettingsTheme.caption2
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
        }
    }
    Settings.SymbolIcon {
        id: mark
        anchors.right: parent.right
        // Clear of the list's scroll bar.
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        width: row.needsParameter ? 11 : 0
        visible: row.needsParameter
        symbol: "slider.horizontal.3"
        side: 11
        colour: SettingsTheme.tertiary
        HoverHandler { id: markHover }
        DeckHelpTip {
            text: "Needs one thing filling in after you add it"
            visible: markHover.hovered
        }
    }
}
