import QtQuick
import Velto.Settings

// Running text of a pane: wraps onto as many lines as it needs.
Text {
    property bool small: false
    property bool tertiary: false
    color: tertiary ? SettingsTheme.tertiary : SettingsTheme.secondary
    font.pixelSize: small ? SettingsTheme.caption2 : SettingsTheme.caption
    wrapMode: Text.WordWrap
    lineHeight: 1.08
}
