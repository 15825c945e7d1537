import QtQuick
import Velto.Settings

// A row of tab buttons, 76 by 50 each (wider, all alike, where a title needs more) and 6 apart, with no
// background of its own. The selected one sits on
// glass and takes the accent colour; the others are in the secondary style. A press asks for that tab
// (`activated`); the owner keeps the selection. Items are {tab, title, icon} in display order; each item's
// identifier is the prefix, a point and its title in lower case.
Row {
    id: bar
    property var items: []
    property string selection
    property string identifierPrefix
    property Item blurSource: null
    signal activated(string tab)

    spacing: 6

    // Every title at its full size, with room at the sides.
    readonly property real cellWidth: {
        let widest = 0
        for (let i = 0; i < items.length; ++i)
            widest = Math.max(widest, titleMetrics.advanceWidth(items[i].title))
        return Math.max(76, Math.ceil(widest) + 14)
    }
    FontMetrics {
        id: titleMetrics
        font.pixelSize: SettingsTheme.caption2 + 1
        font.weight: Font.Medium
    }

    Repeater {
        model: bar.items
        delegate: Item {
            id: cell
            required property var modelData
            readonly property bool selected: bar.selection === modelData.tab

            objectName: bar.identifierPrefix + "." + modelData.title.toLowerCase()
            width: bar.cellWidth
            height: 50
            // Pressed with the pointer or through accessibility, never reached with the Tab key.
            activeFocusOnTab: false

            Accessible.role: Accessible.PageTab
            Accessible.name: modelData.title
            Accessible.selectable: true
            Accessible.selected: selected
            Accessible.onPressAction: bar.activated(modelData.tab)

            GlassSurface {
                anchors.fill: parent
                radius: 12
                margin: 10
                shadowStrength: 0.22
                lift: 0.12
                blurSource: bar.blurSource
                opacity: cell.selected ? 1 : 0
                visible: opacity > 0
                Behavior on opacity {
                    NumberAnimation { duration: SettingsTheme.switchDuration; easing.type: Easing.InOutQuad }
                }
            }

            Column {
                anchors.centerIn: parent
                width: parent.width - 8
                spacing: 4
                SymbolIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    symbol: ""
                    side: 18
                    source: "image://symbol/" + cell.modelData.icon + "/" + colour.toString().slice(1)
                    colour: cell.selected ? SettingsTheme.accent : SettingsTheme.secondary
                }
                SettingsText {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: cell.modelData.title
                    color: cell.selected ? SettingsTheme.accent : SettingsTheme.secondary
                    font.pixelSize: SettingsTheme.caption2 + 1
                    font.weight: Font.Medium
                    wrapMode: Text.NoWrap
                    Behavior on color { ColorAnimation { duration: SettingsTheme.switchDuration } }
                }
            }

            MouseArea {
                anchors.fill: parent
                onClicked: bar.activated(cell.modelData.tab)
            }
        }
    }
}
