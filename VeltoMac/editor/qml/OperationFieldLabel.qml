import QtQuick
import Velto.Settings

// A field's label above it: 11-point semibold.
Text {
    color: SettingsTheme.primary
    font.pixelSize: 11
    font.weight: Font.DemiBold
}
