import QtQuick
import QtQuick.Controls.Basic as Controls
import Velto.Settings
import "qrc:/velto/settings/qml"

// A gesture's pop-up of exits: its entries are texts in groups set apart by dividers, the chosen one checked.
// `activated` reports the user's choice of an entry (never a divider); the shown entry is always
// `selection`, whatever the user chose, until the owner changes it.
Controls.ComboBox {
    id: picker
    property int selection: -1

    currentIndex: selection
    // The box moves its own index on a choice; the owner's value holds.
    Component.onCompleted: activated.connect(() => currentIndex = Qt.binding(() => picker.selection))
    // The arrow keys step over dividers.
    Keys.onUpPressed: step(-1)
    Keys.onDownPressed: step(1)
    function step(direction) {
        for (let i = currentIndex + direction; i >= 0 && i < count; i += direction) {
            if (!model[i].divider) {
                activated(i)
                return
            }
        }
    }

    // The widest entry's text, so the open list shows every entry whole.
    readonly property real widestEntry: {
        let widest = 0
        for (let i = 0; i < (model ? model.length : 0); ++i)
            if (!model[i].divider)
                widest = Math.max(widest, entryMetrics.advanceWidth(model[i].title))
        return Math.ceil(widest)
    }
    FontMetrics {
        id: entryMetrics
        font.pixelSize: SettingsTheme.callout
    }

    implicitHeight: 22
    font.pixelSize: SettingsTheme.callout
    leftPadding: 8
    rightPadding: 26
    textRole: "title"

    background: Rectangle {
        radius: 6
        color: picker.pressed ? SettingsTheme.controlPressed
             : picker.hovered ? SettingsTheme.controlHover : SettingsTheme.controlFill
        border.width: 1
        border.color: picker.visualFocus ? SettingsTheme.accent : SettingsTheme.controlBorder
    }

    contentItem: SettingsText {
        id: shown
        text: picker.displayText
        font: picker.font
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
    // An exit's name too long for the box is shown whole on hover.
    HoverHandler { id: boxHover }
    DeckHelpTip {
        text: picker.displayText
        visible: boxHover.hovered && shown.truncated && !picker.popup.visible
    }

    indicator: Rectangle {
        x: picker.width - width - 3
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
        required property var modelData
        required property int index
        readonly property bool divider: modelData.divider
        width: ListView.view ? ListView.view.width : picker.width
        height: divider ? 9 : 22
        enabled: !divider
        leftPadding: 26
        topPadding: 0
        bottomPadding: 0
        text: modelData.title
        highlighted: picker.highlightedIndex === index
        contentItem: SettingsText {
            visible: !row.divider
            text: row.text
            font.pixelSize: SettingsTheme.callout
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            color: row.highlighted ? "white" : SettingsTheme.primary
        }
        background: Rectangle {
            radius: 5
            color: row.highlighted && !row.divider ? SettingsTheme.settingsAccentDeep : "transparent"
            Rectangle {
                visible: row.divider
                anchors.verticalCenter: parent.verticalCenter
                x: 6
                width: parent.width - 12
                height: 1
                color: SettingsTheme.separator
            }
            SymbolIcon {
                x: 7
                anchors.verticalCenter: parent.verticalCenter
                visible: !row.divider && picker.currentIndex === row.index
                symbol: "checkmark"
                colour: row.highlighted ? "white" : SettingsTheme.primary
                side: 12
            }
        }
    }

    popup: Controls.Popup {
        // As wide as its widest entry (with the check mark's room before it and a little after), at least as
        // wide as the box, its right edge on the box's; always inside the window.
        x: picker.width - width
        y: picker.height + 4
        margins: 4
        width: Math.max(picker.width, picker.widestEntry + 26 + 18 + leftPadding + rightPadding)
        padding: 5
        implicitHeight: Math.min(contentItem.implicitHeight + 10, 420)
        contentItem: ListView {
            implicitHeight: contentHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: picker.popup.visible ? picker.delegateModel : null
            currentIndex: picker.highlightedIndex
            Controls.ScrollIndicator.vertical: Controls.ScrollIndicator {}
        }
        background: Rectangle {
            radius: 8
            color: "#24272e"
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.12)
        }
    }
}
