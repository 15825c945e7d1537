import QtQuick
import Velto.Settings

// A description under a setting: caption size, secondary style, as many lines as it needs.
SettingsText {
    width: parent ? parent.width : implicitWidth
    color: SettingsTheme.secondary
    font.pixelSize: SettingsTheme.caption
    lineHeight: 1.1
}
