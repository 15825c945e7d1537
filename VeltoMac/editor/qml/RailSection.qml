import QtQuick
import QtQuick.Controls.Basic
import Velto.Editor
import Velto.Looks
import "qrc:/velto/looks" as Looks
import Velto.Settings

// The deck pane's last section: the phone's trackpad dock. What fills it, where it sits and in which phone
// orientations it shows; with apps chosen by hand, its five keys, filled by dropping an app on a key or by a
// key's pick button and the library; with the most used apps, those apps, read-only.
Column {
    id: section
    // The deck pane's shared view state (drag markers, the key waiting for an app).
    property DeckPaneState paneState: null

    width: 720
    spacing: 9

    DeckPaneIcons { id: icons }
    RailSectionModel {
        id: railModel
        hub: EditorHub
        paneState: section.paneState
    }

    Column {
        objectName: "rail.heading"
        width: section.width
        spacing: 3
        Accessible.role: Accessible.Heading
        Accessible.name: "TRACKPAD DOCK"
        Looks.SectionHeading { text: "TRACKPAD DOCK" }
        Looks.Caption {
            width: parent.width
            text: "Keep up to five desktop apps within a thumb's reach on the trackpad."
        }
    }

    Row {
        id: settingsRow
        width: section.width
        spacing: 14
        readonly property real columnWidth: (width - 2 * spacing) / 3

        Column {
            width: settingsRow.columnWidth
            spacing: 4
            Looks.SectionHeading { text: "Contents".toUpperCase() }
            DeckTabPicker {
                objectName: "rail.sourcePicker"
                width: Math.min(parent.width, 240)
                titles: railModel.sourceTitles
                current: railModel.source
                Accessible.name: "Trackpad dock source"
                HoverHandler { id: sourceHover }
                DeckHelpTip {
                    text: "Which apps the phone keeps in this dock."
                    visible: sourceHover.hovered
                }
                onActivated: index => railModel.source = index
            }
        }
        Column {
            width: settingsRow.columnWidth
            spacing: 4
            Looks.SectionHeading { text: "Position".toUpperCase() }
            DeckTabPicker {
                objectName: "rail.positionPicker"
                width: Math.min(parent.width, 180)
                titles: railModel.positionTitles
                current: railModel.position
                Accessible.name: "Trackpad dock position"
                HoverHandler { id: positionHover }
                DeckHelpTip {
                    text: "Where the dock sits on the phone."
                    visible: positionHover.hovered
                }
                onActivated: index => railModel.position = index
            }
        }
        Column {
            width: settingsRow.columnWidth
            spacing: 4
            Looks.SectionHeading { text: "Phone orientations".toUpperCase() }
            Row {
                id: orientationRow
                // The title of the button under the pointer, "" between them.
                property string hoveredButton: ""
                objectName: "rail.orientationPicker"
                spacing: 4
                HoverHandler { id: orientationHover }
                // One tip for the row: over a button it names the button, elsewhere it is the column's help.
                DeckHelpTip {
                    text: orientationRow.hoveredButton || "Choose the phone orientations where the dock appears."
                    visible: orientationHover.hovered
                }
                Repeater {
                    model: [
                        { portrait: true, title: "Show dock in portrait" },
                        { portrait: false, title: "Show dock in landscape" }
                    ]
                    delegate: Rectangle {
                        id: orientationButton
                        required property var modelData
                        readonly property string title: modelData.title
                        readonly property bool on: modelData.portrait ? railModel.portraitOn : railModel.landscapeOn
                        readonly property color tint: on ? SettingsTheme.accent : SettingsTheme.secondary
                        width: 32
                        height: 24
                        radius: 5
                        color: on ? Qt.rgba(SettingsTheme.accent.r, SettingsTheme.accent.g, SettingsTheme.accent.b, 0.18)
                           : orientationMouse.pressed ? SettingsTheme.controlPressed
                           : orientationMouse.containsMouse ? SettingsTheme.controlHover : SettingsTheme.controlFill
                        border.width: 1
                        border.color: on ? Qt.rgba(SettingsTheme.accent.r, SettingsTheme.accent.g, SettingsTheme.accent.b, 0.35)
                                         : SettingsTheme.controlBorder
                        Accessible.role: Accessible.Button
                        Accessible.name: title
                        Accessible.description: on ? "On" : "Off"
                        Accessible.checkable: true
                        Accessible.checked: on
                        Accessible.onPressAction: railModel.toggleRailOrientation(modelData.portrait)
                        // The accessibility value, "On" or "Off".
                        readonly property string value: on ? "On" : "Off"

                        Image {
                            anchors.centerIn: parent
                            width: 13
                            height: 13
                            rotation: orientationButton.modelData.portrait ? 0 : 90
                            sourceSize: Qt.size(26, 26)
                            smooth: true
                            source: "image://symbol/" + railModel.symbolIcon("iphone") + "/"
                                    + orientationButton.tint.toString().slice(1)
                        }
                        MouseArea {
                            id: orientationMouse
                            anchors.fill: parent
                            hoverEnabled: true
                            onClicked: railModel.toggleRailOrientation(orientationButton.modelData.portrait)
                            onContainsMouseChanged: {
                                if (containsMouse)
                                    orientationRow.hoveredButton = orientationButton.title
                                else if (orientationRow.hoveredButton === orientationButton.title)
                                    orientationRow.hoveredButton = ""
                            }
                        }
                    }
                }
            }
        }
    }

    // The most used apps, read-only.
    Column {
        visible: railModel.source === 1
        width: section.width
        spacing: 6
        Looks.Caption {
            width: parent.width
            small: true
            tertiary: true
            text: "Most used counts how often you switch to each app and keeps the top five, listed A to Z so they stay put."
        }
        Row {
            id: previewRow
            width: parent.width
            spacing: 8
            Repeater {
                model: railModel.source === 1 ? railModel.cells : []
                delegate: RailSettingsCell {
                    required property var modelData
                    width: (previewRow.width - 4 * previewRow.spacing) / 5
                    key: modelData
                    appearance: railModel.appearance
                    icon: icons.app(modelData.path, 96)
                }
            }
        }
    }

    // The apps chosen by hand, one per key.
    Row {
        id: customRow
        visible: railModel.source === 2
        width: section.width
        spacing: 8
        // The keys stay while their apps change: a drop may change the key whose drag it ends.
        Repeater {
            model: railModel.source === 2 ? railModel.cells.length : 0
            delegate: RailSettingsCell {
                required property int index
                width: (customRow.width - 4 * customRow.spacing) / 5
                key: railModel.cells[index]
                appearance: railModel.appearance
                icon: icons.app(key.path, 96)
                pickable: true
                dropHandler: (urls, slot) => railModel.dropOnRail(urls, slot)
                onPickRequested: railModel.pick(slot)
                onClearRequested: railModel.removeEntry(slot)
                onDragStarted: railModel.beginRailDrag(slot)
            }
        }
    }

    Looks.Caption {
        objectName: "rail.appearanceHelp"
        width: section.width
        small: true
        tertiary: true
        text: "The keys are made of the same glass as the deck. Change it under Appearance."
    }
}
