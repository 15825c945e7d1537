import QtQuick
import Velto.Settings
import "qrc:/velto/settings/qml" as Settings

// The library's search field: the text is the pane's search, shared by the Apps and Actions tabs; its
// keyboard focus follows the pane's focus state both ways; the accent ring flashes while the pane's
// highlight is on (on the Apps tab only).
Rectangle {
    id: field
    property QtObject paneState
    property string placeholder
    readonly property alias input: input

    implicitHeight: input.implicitHeight + 12
    radius: 6
    color: Qt.rgba(1, 1, 1, 0.06)

    Row {
        x: 6
        width: parent.width - 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Settings.SymbolIcon {
            id: glass
            anchors.verticalCenter: parent.verticalCenter
            symbol: "magnifyingglass"
            side: 13
            colour: SettingsTheme.secondary
        }
        TextInput {
            id: input
            objectName: "deck.search"
            width: parent.width - glass.width - parent.spacing
            anchors.verticalCenter: parent.verticalCenter
            text: field.paneState.search
            color: SettingsTheme.primary
            selectionColor: SettingsTheme.settingsAccentDeep
            selectedTextColor: "white"
            font.pixelSize: SettingsTheme.body
            clip: true
            Accessible.role: Accessible.EditableText
            Accessible.name: field.placeholder
            onTextEdited: field.paneState.search = text
            onActiveFocusChanged: field.paneState.appsSearchFocused = activeFocus
            Text {
                anchors.verticalCenter: parent.verticalCenter
                visible: input.text.length === 0
                text: field.placeholder
                color: SettingsTheme.tertiary
                font: input.font
            }
        }
    }

    Connections {
        target: field.paneState
        function onChanged() {
            if (field.paneState.appsSearchFocused && !input.activeFocus)
                input.forceActiveFocus()
            else if (!field.paneState.appsSearchFocused && input.activeFocus)
                input.focus = false
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: "transparent"
        border.width: 2
        border.color: SettingsTheme.accent
        opacity: field.paneState.searchHighlight && field.paneState.libraryTab === 0 ? 1 : 0
        Behavior on opacity {
            NumberAnimation { duration: 160; easing.type: Easing.InOutQuad }
        }
    }
}
