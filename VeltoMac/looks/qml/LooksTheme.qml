pragma Singleton
import QtQuick

// The settings panes' dark look: the two settings blues, the label hierarchy and the text styles. The
// settings window is dark whatever the desktop's appearance.
QtObject {
    readonly property color accent: Qt.rgba(0.349, 0.82, 1.0, 1.0)
    readonly property color accentDeep: Qt.rgba(0.451, 0.58, 1.0, 1.0)

    readonly property color primary: "#f2f2f7"
    readonly property color secondary: Qt.rgba(235 / 255, 235 / 255, 245 / 255, 0.6)
    readonly property color tertiary: Qt.rgba(235 / 255, 235 / 255, 245 / 255, 0.32)
    readonly property color separator: Qt.rgba(1, 1, 1, 0.1)
    readonly property color controlFill: Qt.rgba(1, 1, 1, 0.1)
    readonly property color controlHover: Qt.rgba(1, 1, 1, 0.16)
    readonly property color controlPressed: Qt.rgba(1, 1, 1, 0.24)
    readonly property color trackFill: Qt.rgba(1, 1, 1, 0.16)
    // The card the panes sit on when shown alone.
    readonly property color cardFill: "#1e1f24"

    readonly property int caption: 12
    readonly property int caption2: 11
    readonly property int footnote: 11
}
