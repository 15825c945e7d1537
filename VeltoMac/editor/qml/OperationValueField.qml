import QtQuick
import Velto.Settings
import "qrc:/velto/settings/qml"

// A key's one text value (a link or a shortcut's name) under its label, with a line of help below.
Column {
    id: section
    property alias label: label.text
    property alias placeholder: field.placeholderText
    property alias help: help.text
    property string value
    signal edited(string text)

    spacing: 4

    OperationFieldLabel { id: label }
    OperationTextField {
        id: field
        objectName: "deck.operation.value"
        width: section.width
        Accessible.name: section.label
        text: section.value
        onTextEdited: section.edited(text)
    }
    Caption {
        id: help
        visible: text.length > 0
        width: section.width
        font.pixelSize: SettingsTheme.caption2
    }
}
