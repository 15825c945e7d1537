import QtQuick
import Velto.Settings

// One row of the connection summary: a label in the secondary style, then its value, which carries the
// row's identifier when it has one.
Row {
    id: row
    property string label
    property string value
    property string identifier

    width: parent ? parent.width : implicitWidth
    spacing: 6

    SettingsText {
        id: labelText
        // A label as long as a host name may be takes at most half the row, on more lines.
        width: Math.min(implicitWidth, row.width / 2)
        text: row.label
        color: SettingsTheme.secondary
        font.pixelSize: SettingsTheme.caption
        wrapMode: Text.WrapAnywhere
    }
    SettingsText {
        objectName: row.identifier
        width: row.width - labelText.width - row.spacing
        text: row.value
        font.pixelSize: SettingsTheme.caption
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
