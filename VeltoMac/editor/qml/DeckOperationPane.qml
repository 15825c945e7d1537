import QtQuick
import Velto.Editor
import Velto.Settings
import "qrc:/velto/settings/qml"

// The deck pane's side panel for a selected action key: what the key does, the name it shows, whatever its
// kind needs (a link, a shortcut's name, a studio scene with the studio's connection, or the apps it opens)
// and "Remove from deck". Every edit is written to the hub at once; the panel keeps nothing of its own.
Item {
    id: pane
    // The selected key's slot and the deck pane's shared state (its installed apps).
    property int slot: -1
    property DeckPaneState paneState: null
    signal removeRequested()

    implicitWidth: 360
    implicitHeight: content.height + 12 + removeRow.height

    DeckPaneIcons { id: paneIcons }
    DeckOperationPaneModel {
        id: operation
        editor: EditorHub
        paneState: pane.paneState
        slot: pane.slot
    }

    Column {
        id: content
        width: pane.width
        spacing: 12
        visible: operation.present

        SectionHeading { text: "KEY" }

        OperationKeyHeader {
            width: parent.width
            icon: paneIcons.action(operation.kind)
            displayTitle: operation.displayTitle
            kindTitle: operation.kindTitle
        }

        Caption {
            width: parent.width
            visible: text.length > 0
            text: operation.summary
        }

        Column {
            width: parent.width
            spacing: 4
            OperationFieldLabel { text: "Name on the key" }
            OperationTextField {
                objectName: "deck.operation.title"
                width: parent.width
                Accessible.name: "Name on the key"
                // Empty gives the key its automatic title, which the placeholder shows.
                placeholderText: operation.displayTitle
                text: operation.title
                onTextEdited: operation.setTitle(text)
            }
        }

        // Only the kind's own editor is built.
        Loader {
            width: parent.width
            active: operation.parameter === "apps"
            visible: active
            sourceComponent: OperationAppList {
                model: operation
                icons: paneIcons
            }
        }

        Loader {
            id: valueEditor
            readonly property bool link: operation.parameter === "link"
            width: parent.width
            active: link || operation.parameter === "shortcutName"
            visible: active
            sourceComponent: OperationValueField {
                label: valueEditor.link ? "Link" : "Shortcut name"
                placeholder: valueEditor.link ? "example.com" : "Start recording"
                // A shortcut key is kept from elsewhere: the warning below says why it cannot run here.
                help: valueEditor.link ? "Opens in whichever app handles it."
                    : operation.runsHere ? "Exactly as it is named in the Shortcuts app." : ""
                value: operation.value
                onEdited: text => operation.setValue(text)
            }
        }

        Loader {
            width: parent.width
            active: operation.parameter === "obsScene"
            visible: active
            sourceComponent: OperationStudio { model: operation }
        }

        Row {
            visible: operation.warning !== ""
            width: parent.width
            spacing: 6
            SymbolIcon {
                id: warning
                anchors.verticalCenter: parent.verticalCenter
                symbol: "exclamationmark.triangle.fill"
                colour: SettingsTheme.orange
                side: 13
            }
            Caption {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - warning.width - parent.spacing
                text: operation.warning
            }
        }
    }

    // At the foot of the panel, below whatever the key shows.
    Item {
        id: removeRow
        visible: operation.present
        y: Math.max(content.height + 12, pane.height - height)
        width: pane.width
        height: remove.height

        OperationRemoveButton {
            id: remove
            objectName: "deck.operation.remove"
            title: "Remove from deck"
            onClicked: pane.removeRequested()
        }
    }
}
