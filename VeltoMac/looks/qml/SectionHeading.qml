import QtQuick

// An upper-case section heading: caption 2, semibold, secondary.
Text {
    color: LooksTheme.secondary
    font.pixelSize: LooksTheme.caption2
    font.weight: Font.DemiBold
    font.letterSpacing: 0.4
    Accessible.role: Accessible.Heading
}
