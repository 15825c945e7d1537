import QtQuick
import QtQuick.Controls.Basic as Controls
import Velto.Settings

// A pop-up menu of texts in the pane's style: the chosen text with a chevron, and a list that drops below
// it with a check at the chosen item. `activated` reports the user's choice only. An item that `available`
// marks false is shown dimmed and cannot be chosen.
Controls.ComboBox {
    id: picker
    // By item; empty offers every item.
    property var available: []
    function offers(index) {
        return index >= available.length || available[index] !== false
    }

    implicitHeight: 24
    font.pixelSize: SettingsTheme.body
    leftPadding: 9
    rightPadding: 28

    background: Rectangle {
        radius: 6
        color: picker.pressed ? SettingsTheme.controlPressed
             : picker.hovered ? SettingsTheme.controlHover : SettingsTheme.controlFill
        border.width: 1
        border.color: picker.visualFocus ? SettingsTheme.accent : SettingsTheme.controlBorder
    }

    contentItem: SettingsText {
        text: picker.displayText
        font: picker.font
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }

    indicator: Rectangle {
        x: picker.width - width - 4
        anchors.verticalCenter: parent.verticalCenter
        width: 18
        height: 16
        radius: 4
        color: SettingsTheme.settingsAccentDeep
        SymbolIcon {
            anchors.centerIn: parent
            symbol: "chevron.down"
            colour: "white"
            side: 12
        }
    }

    delegate: Controls.ItemDelegate {
        id: row
        width: picker.width - 10
        height: 24
        leftPadding: 26
        topPadding: 0
        bottomPadding: 0
        text: modelData
        enabled: picker.offers(index)
        highlighted: enabled && picker.highlightedIndex === index
        contentItem: SettingsText {
            text: row.text
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            color: row.highlighted ? "white" : row.enabled ? SettingsTheme.primary : SettingsTheme.tertiary
        }
        background: Rectangle {
            radius: 5
            color: row.highlighted ? SettingsTheme.settingsAccentDeep : "transparent"
            SymbolIcon {
                x: 7
                anchors.verticalCenter: parent.verticalCenter
                visible: picker.currentIndex === index
                symbol: "checkmark"
                colour: row.highlighted ? "white" : SettingsTheme.primary
                side: 12
            }
        }
    }

    popup: Controls.Popup {
        y: picker.height + 4
        width: picker.width
        padding: 5
        implicitHeight: contentItem.implicitHeight + 10
        contentItem: ListView {
            implicitHeight: contentHeight
            clip: true
            interactive: false
            model: picker.popup.visible ? picker.delegateModel : null
            currentIndex: picker.highlightedIndex
        }
        background: Rectangle {
            radius: 8
            color: "#24272e"
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.12)
        }
    }
}
