import QtQuick
import Velto.Editor
import Velto.Looks
import Velto.Settings
import "qrc:/velto/looks" as Looks
import "qrc:/velto/settings/qml" as Settings

// The Deck & Library tab. On the left the deck grid of the page being edited between the two slider-column
// previews, with the page controls above it and the library below; on the right the side panel that edits
// the selected key; under both the trackpad dock section. The pane keeps no deck data: every edit goes to
// the hub through the pane state, and the installed apps are read once each time the pane comes on screen.
Item {
    id: pane
    readonly property alias paneState: deckState
    readonly property real keyRowWidth: deckColumn.width - 2 * 10 - 2 * (24 + 10)

    implicitWidth: 760
    implicitHeight: content.implicitHeight + 32

    DeckPaneState {
        id: deckState
        editor: EditorHub
    }
    DeckPaneIcons { id: deckIcons }

    Component.onCompleted: deckState.loadLibrary()

    Column {
        id: content
        x: 16
        y: 16
        width: pane.width - 32
        spacing: 16

        Row {
            id: topRow
            width: parent.width
            spacing: 16

            Column {
                id: deckColumn
                width: 340
                spacing: 14

                Column {
                    width: parent.width
                    spacing: 8

                    Item {
                        width: parent.width
                        height: Math.max(hint.implicitHeight, pageControls.height)
                        Settings.SettingsText {
                            id: hint
                            anchors.left: parent.left
                            anchors.right: pageControls.left
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Drag apps in from the list below or from the file manager."
                            color: SettingsTheme.secondary
                            font.pixelSize: SettingsTheme.caption
                        }
                        DeckPageControls {
                            id: pageControls
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            paneState: deckState
                        }
                    }

                    Item {
                        id: gridRow
                        objectName: "deck.grid"
                        width: parent.width
                        height: grid.height + 20

                        DeckPlate {
                            anchors.fill: parent
                            cornerRadius: 12
                        }
                        Row {
                            x: 10
                            y: 10
                            spacing: 10
                            Looks.GlassSliderColumn {
                                width: 24
                                height: grid.height
                                kind: deckState.leftSliderTag
                                value: deckState.leftSliderValue
                                appearance: deckState.appearance
                            }
                            Grid {
                                id: grid
                                columns: 5
                                spacing: 6
                                // The cells stay while their keys change, so a drag or a hover survives an edit.
                                Repeater {
                                    model: deckState.keys.length
                                    delegate: DeckCell {
                                        required property int index
                                        width: (pane.keyRowWidth - 4 * 6) / 5
                                        key: deckState.keys[index]
                                        appearance: deckState.appearance
                                        icons: deckIcons
                                        paneState: deckState
                                    }
                                }
                            }
                            Looks.GlassSliderColumn {
                                width: 24
                                height: grid.height
                                kind: deckState.rightSliderTag
                                value: deckState.rightSliderValue
                                appearance: deckState.appearance
                            }
                        }
                    }
                }

                Column {
                    width: parent.width
                    spacing: 8
                    DeckLibraryPanel {
                        id: library
                        width: parent.width
                        paneState: deckState
                        icons: deckIcons
                    }
                }
            }

            Rectangle {
                width: 1
                height: Math.max(deckColumn.height, sidePanel.height)
                color: SettingsTheme.separator
            }

            // The selected action key's editor, else the key gestures of the selected app or of all apps.
            Item {
                id: sidePanel
                readonly property int actionSlot: deckState.selectedActionSlot
                width: topRow.width - deckColumn.width - 1 - 2 * topRow.spacing
                height: sideLoader.height

                Loader {
                    id: sideLoader
                    // Whether the loaded editor is the action key's.
                    property bool operation: false
                    width: parent.width
                    onLoaded: {
                        if (operation)
                            item.slot = Qt.binding(() => deckState.selectedActionSlot)
                        else {
                            item.selectionBundleID = Qt.binding(() => deckState.selectionBundleID)
                            item.selectionName = Qt.binding(() => deckState.selectionName)
                        }
                    }
                }
                Connections {
                    target: sideLoader.item
                    ignoreUnknownSignals: true
                    function onRemoveRequested() {
                        deckState.removeActionKey(sideLoader.item.slot)
                    }
                    function onEditAllAppsRequested() {
                        deckState.selectedSlot = -1
                    }
                }
                onActionSlotChanged: choose()
                Component.onCompleted: choose()
                // A new editor only when the kind of selection changes: the same editor follows the selection.
                function choose() {
                    const operation = actionSlot >= 0
                    if (sideLoader.item && sideLoader.operation === operation)
                        return
                    sideLoader.operation = operation
                    if (operation)
                        sideLoader.setSource(deckState.component("DeckOperationPane.qml"),
                                             { "paneState": deckState, "slot": actionSlot })
                    else
                        sideLoader.setSource(deckState.component("DeckGesturesPane.qml"),
                                             { "selectionBundleID": deckState.selectionBundleID,
                                               "selectionName": deckState.selectionName })
                }
            }
        }

        Settings.Divider {}

        Column {
            width: parent.width
            spacing: 9
            Loader {
                id: railSection
                width: parent.width
                Component.onCompleted: setSource(deckState.component("RailSection.qml"), { "paneState": deckState })
            }
        }
    }
}
