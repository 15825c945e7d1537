import QtQuick
import Velto.Settings

// An upper-case section heading: caption 2, semibold, secondary.
Text {
    color: SettingsTheme.secondary
    font.pixelSize: SettingsTheme.caption2
    font.weight: Font.DemiBold
    font.letterSpacing: 0.4
    Accessible.role: Accessible.Heading
}
