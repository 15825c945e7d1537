import QtQuick
import Velto.Settings

// A symbol of the shared symbol table, drawn from the icon theme in one colour.
Image {
    property string symbol
    property color colour: SettingsTheme.secondary
    property int side: 14

    width: side
    height: side
    sourceSize: Qt.size(side * 2, side * 2)
    smooth: true
    cache: false
    source: symbol.length > 0
            ? "image://symbol/" + settingsHub.iconName(symbol) + "/" + colour.toString().slice(1)
            : ""
}
