import QtQuick
import Velto.Settings

// The upper-case heading that opens a section of a pane.
SettingsText {
    color: SettingsTheme.secondary
    font.pixelSize: SettingsTheme.caption2
    font.weight: Font.DemiBold
    font.letterSpacing: 0.4
    wrapMode: Text.NoWrap
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
