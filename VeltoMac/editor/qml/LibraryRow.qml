import QtQuick
import Velto.Editor
import Velto.Settings
import "qrc:/velto/settings/qml" as Settings

// One installed app in the library: its icon and name, a drag handle, a check when the app already has a
// key on the deck, and the incomplete badge when this computer cannot open it. A click adds it; a drag
// carries its desktop entry's file to a deck or dock key.
Item {
    id: row
    // The app, from the library's list.
    required property string name
    required property string bundleID
    required property string path
    required property string url
    required property bool placed
    // Why this computer cannot open the app; "" when it can.
    required property string unavailable
    property QtObject icons
    property QtObject paneState
    readonly property bool hovering: hover.hovered

    objectName: "deck.library." + bundleID
    implicitHeight: 26

    Accessible.role: Accessible.Button
    Accessible.name: name
    Accessible.onPressAction: paneState.addFromLibrary(bundleID)

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        radius: 5
        color: row.hovering ? Qt.rgba(0.451, 0.58, 1.0, 0.25) : "transparent"
    }
    HoverHandler { id: hover }

    DeckPaneImage {
        id: icon
        x: 8
        width: 18
        height: 18
        anchors.verticalCenter: parent.verticalCenter
        image: row.icons.app(row.path, 36)
    }
    Settings.SettingsText {
        anchors.left: icon.right
        anchors.leftMargin: 8
        anchors.right: marks.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: row.name
        font.pixelSize: SettingsTheme.callout
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
    }

    FileDragArea {
        anchors.fill: parent
        fileUrl: row.url
        picture: icon
        onTapped: row.paneState.addFromLibrary(row.bundleID)
        onDragStarted: row.paneState.beginLibraryDrag()
    }

    Row {
        id: marks
        anchors.right: parent.right
        // Clear of the list's scroll bar.
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        // The deck grid's incomplete badge, with its reason on hover.
        Rectangle {
            objectName: "deck.library.unavailable." + row.bundleID
            visible: row.unavailable.length > 0
            anchors.verticalCenter: parent.verticalCenter
            width: 13
            height: 13
            radius: width / 2
            color: SettingsTheme.orange
            Text {
                anchors.fill: parent
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: "!"
                color: "white"
                font.pixelSize: 9
                font.weight: Font.Black
            }
            HoverHandler { id: unavailableHover }
            DeckHelpTip {
                text: row.unavailable
                visible: unavailableHover.hovered
            }
        }
        Settings.SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: "line.3.horizontal"
            side: 11
            colour: SettingsTheme.tertiary
            HoverHandler { id: handleHover }
            DeckHelpTip {
                text: "Drag this app onto a deck or dock key to add or replace it"
                visible: handleHover.hovered
            }
        }
        // Keeps its place when hidden, so the handles of all rows line up.
        Settings.SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            opacity: row.placed ? 1 : 0
            symbol: "checkmark"
            side: 11
            colour: SettingsTheme.secondary
            HoverHandler { id: checkHover }
            DeckHelpTip {
                text: "Already on the deck"
                visible: checkHover.hovered && row.placed
            }
        }
    }
}
