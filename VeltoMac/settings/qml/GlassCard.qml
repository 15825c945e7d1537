import QtQuick
import Velto.Settings

// The card that holds a pane: glass in a rounded rectangle of radius 16. It adds no inset; the pane brings
// its own. With a title, a header row (symbol and headline) comes first.
Item {
    id: card
    property string title
    property string systemImage
    property Item blurSource: null
    default property alias content: holder.data

    Row {
        id: header
        visible: card.title.length > 0
        x: 4
        spacing: 7
        SymbolIcon {
            visible: card.systemImage.length > 0
            anchors.verticalCenter: parent.verticalCenter
            symbol: card.systemImage
            side: 14
        }
        SettingsText {
            text: card.title
            font.pixelSize: SettingsTheme.headline
            font.weight: Font.DemiBold
            wrapMode: Text.NoWrap
        }
    }

    GlassSurface {
        anchors.fill: holder
        radius: 16
        blurSource: card.blurSource
    }

    Item {
        id: holder
        y: header.visible ? header.height + 8 : 0
        width: card.width
        height: card.height - y
        clip: true
    }
}
