import QtQuick
import QtQuick.Controls.Basic as Controls
import Velto.Editor
import Velto.Settings
import "qrc:/velto/settings/qml"

// The key gestures editor in the deck pane's side panel: what a tap, a long press and the four drags off an
// app key do, for every app key or for the selected key's application, with the catalogue's suggestion for
// a known app, the app's pin and the set-up, suggest and clear buttons. Every edit goes to the hub at once.
Item {
    id: pane
    // "" edits every app key's defaults.
    property string selectionBundleID: ""
    property string selectionName: ""
    // The header's "All apps" button: the deck pane clears its key selection.
    signal editAllAppsRequested()

    implicitWidth: 320
    implicitHeight: content.implicitHeight

    readonly property bool hasCatalogue: paneModel.catalogue.name !== undefined
    readonly property bool hasPin: paneModel.pinPrompt.title !== undefined

    DeckGesturesPaneModel {
        id: paneModel
        editor: EditorHub
        selectionBundleID: pane.selectionBundleID
        selectionName: pane.selectionName
    }

    component Heading: Text {
        textFormat: Text.PlainText
        color: SettingsTheme.primary
        font.weight: Font.DemiBold
        elide: Text.ElideRight
    }
    component Note: Text {
        textFormat: Text.PlainText
        color: SettingsTheme.secondary
        font.pixelSize: SettingsTheme.caption
        wrapMode: Text.WordWrap
    }
    component HelpButton: SettingsButton {
        property string help: ""
        HoverHandler { id: buttonHover }
        DeckHelpTip {
            text: parent.help
            visible: parent.help.length > 0 && buttonHover.hovered
        }
    }

    Column {
        id: content
        width: pane.width
        spacing: 10

        Text {
            text: "KEY GESTURES"
            color: SettingsTheme.secondary
            font.pixelSize: SettingsTheme.caption2
            font.weight: Font.DemiBold
            font.letterSpacing: 0.4
            Accessible.role: Accessible.Heading
        }

        Note {
            width: parent.width
            text: "Drag a key toward an edge and lift - it acts on that key's app, whatever is in front."
        }

        // Whose exits these are.
        Rectangle {
            objectName: "deck.gestures.subject"
            width: parent.width
            height: Math.max(18, allApps.visible ? allApps.height : 0) + 12
            radius: 6
            color: Qt.rgba(1, 1, 1, SettingsTheme.quaternary.a * 0.3)

            SymbolIcon {
                visible: !paneModel.hasSelection
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                symbol: "square.grid.3x3"
                colour: SettingsTheme.secondary
                side: 18
            }
            DeckPaneImage {
                visible: paneModel.hasSelection
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                image: paneModel.subjectIcon
            }
            // Between the icon and the button; a name too long for it is cut short and shown whole on hover.
            // Its text comes from the pane's own properties: read from the model while the pane is being made,
            // the model's binding to them would run from inside this one and notify it.
            Heading {
                id: subjectName
                x: 8 + 18 + 8
                anchors.verticalCenter: parent.verticalCenter
                width: (allApps.visible ? allApps.x - 8 : parent.width - 8) - x
                text: pane.selectionBundleID.length > 0 ? pane.selectionName : "All apps"
                font.pixelSize: 13
                HoverHandler { id: subjectHover }
                DeckHelpTip {
                    text: subjectName.text
                    visible: subjectHover.hovered && subjectName.truncated
                }
            }
            HelpButton {
                id: allApps
                objectName: "deck.gestures.allApps"
                visible: paneModel.hasSelection
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                title: "All apps"
                onClicked: pane.editAllAppsRequested()
            }
        }

        // The catalogue's ready-made exits for a known app.
        Rectangle {
            objectName: "deck.gestures.catalogue"
            visible: pane.hasCatalogue
            width: parent.width
            height: catalogueColumn.implicitHeight + 20
            radius: 8
            color: Qt.rgba(1, 1, 1, SettingsTheme.quaternary.a * 0.25)
            border.width: 0.5
            border.color: Qt.rgba(1, 1, 1, SettingsTheme.tertiary.a * 0.35)

            Column {
                id: catalogueColumn
                x: 10
                y: 10
                width: parent.width - 20
                spacing: 8

                Item {
                    width: parent.width
                    height: Math.max(suggested.implicitHeight, apply.height)
                    Heading {
                        id: suggested
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - apply.width - 8
                        text: "Suggested for " + (paneModel.catalogue.name || "")
                        font.pixelSize: 12
                    }
                    HelpButton {
                        id: apply
                        objectName: "deck.gestures.applyCatalogue"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        readonly property bool applied: paneModel.catalogue.applied === true
                        title: applied ? "Applied" : "Use these"
                        enabled: !applied
                        opacity: enabled ? 1 : 0.45
                        onClicked: paneModel.applySuggestion()
                    }
                }
                Note {
                    width: parent.width
                    text: paneModel.catalogue.summary || ""
                }
                Flow {
                    width: parent.width
                    spacing: 6
                    Repeater {
                        model: paneModel.catalogue.chips || []
                        delegate: Rectangle {
                            id: chip
                            required property var modelData
                            width: chipRow.implicitWidth + 12
                            height: chipRow.implicitHeight + 6
                            radius: height / 2
                            color: Qt.rgba(1, 1, 1, SettingsTheme.quaternary.a * 0.4)
                            Row {
                                id: chipRow
                                anchors.centerIn: parent
                                spacing: 3
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: chip.modelData.arrow
                                    color: chip.modelData.empty ? SettingsTheme.tertiary : SettingsTheme.secondary
                                    font.pixelSize: 10
                                    font.bold: true
                                }
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: chip.modelData.title
                                    textFormat: Text.PlainText
                                    color: chip.modelData.empty ? SettingsTheme.tertiary : SettingsTheme.primary
                                    font.pixelSize: 10
                                    maximumLineCount: 1
                                    elide: Text.ElideRight
                                }
                            }
                        }
                    }
                }
            }
        }

        // The app's pin, where one of its exits reads it.
        Column {
            visible: pane.hasPin
            width: parent.width
            spacing: 4
            topPadding: 2
            bottomPadding: 2

            Row {
                spacing: 6
                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "pin.fill"
                    colour: SettingsTheme.secondary
                    side: 11
                }
                Heading {
                    anchors.verticalCenter: parent.verticalCenter
                    text: paneModel.pinPrompt.title || ""
                    font.pixelSize: 11
                }
            }
            Controls.TextField {
                id: pinField
                objectName: "deck.gestures.pin"
                width: parent.width
                height: 24
                leftPadding: 7
                rightPadding: 7
                topPadding: 0
                bottomPadding: 0
                verticalAlignment: TextInput.AlignVCenter
                font.pixelSize: SettingsTheme.body
                color: SettingsTheme.primary
                placeholderText: paneModel.pinPrompt.placeholder || ""
                placeholderTextColor: SettingsTheme.tertiary
                selectionColor: SettingsTheme.settingsAccentDeep
                selectedTextColor: "white"
                background: Rectangle {
                    radius: 5
                    color: Qt.rgba(0, 0, 0, 0.25)
                    border.width: 1
                    border.color: pinField.activeFocus ? SettingsTheme.accent : SettingsTheme.controlBorder
                }
                // What is typed stays as typed while editing (so words can be spaced); the stored pin is
                // trimmed, and the field shows it once editing ends.
                onTextEdited: paneModel.setPin(text)
                onActiveFocusChanged: if (!activeFocus) text = paneModel.pin
                Component.onCompleted: text = paneModel.pin
                Connections {
                    target: paneModel
                    function onChanged() {
                        if (!pinField.activeFocus) pinField.text = paneModel.pin
                    }
                }
            }
            Text {
                width: parent.width
                text: paneModel.pinPrompt.detail || ""
                textFormat: Text.PlainText
                color: SettingsTheme.secondary
                font.pixelSize: SettingsTheme.caption2
                wrapMode: Text.WordWrap
            }
        }

        // The six gestures.
        Rectangle {
            width: parent.width
            height: rowsColumn.implicitHeight + 16
            radius: 8
            color: Qt.rgba(1, 1, 1, SettingsTheme.quaternary.a * 0.2)

            Column {
                id: rowsColumn
                x: 8
                y: 8
                width: parent.width - 16
                spacing: 8
                // Six lasting rows: a row's recorder keeps its state across rebuilds.
                Repeater {
                    model: 6
                    delegate: DeckGestureRow {
                        required property int index
                        width: rowsColumn.width
                        row: paneModel.rows[index]
                        onChosen: entry => paneModel.choose(index, entry)
                        onRecorded: (keyCode, flags) => paneModel.record(index, keyCode, flags)
                    }
                }
            }
        }

        Text {
            width: parent.width
            text: paneModel.footnote
            textFormat: Text.PlainText
            color: SettingsTheme.tertiary
            font.pixelSize: SettingsTheme.caption2
            wrapMode: Text.WordWrap
        }

        Row {
            topPadding: 2
            spacing: 8
            HelpButton {
                objectName: "deck.gestures.setUpDeck"
                visible: paneModel.setUpTitle.length > 0
                title: paneModel.setUpTitle
                help: "Gives every key on your deck exits suited to its app - and the generic four where the catalogue has no entry."
                onClicked: paneModel.setUpCountedKeys()
            }
            HelpButton {
                objectName: "deck.gestures.suggest"
                visible: paneModel.showsSuggest
                title: "Use suggested"
                help: "Four exits that work on any app: a new window, hide, next window, and peek."
                onClicked: paneModel.applySuggestion()
            }
            HelpButton {
                objectName: "deck.gestures.clear"
                title: "Clear all"
                onClicked: paneModel.clearAll()
            }
        }
    }
}
