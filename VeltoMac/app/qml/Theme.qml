pragma Singleton
import QtQuick

// The panel's dark look: colours, text sizes and spacing shared by every view of the application.
QtObject {
    readonly property color background: "#1f2024"
    readonly property color border: "#3a3c42"
    readonly property color divider: "#34363c"
    readonly property color primaryText: "#f1f2f4"
    readonly property color secondaryText: "#9a9da6"
    readonly property color quaternaryFill: Qt.rgba(1, 1, 1, 0.07)
    readonly property color controlFill: Qt.rgba(1, 1, 1, 0.11)
    readonly property color controlHover: Qt.rgba(1, 1, 1, 0.18)
    readonly property color controlPressed: Qt.rgba(1, 1, 1, 0.25)
    readonly property color link: "#5aa7ff"
    readonly property color blue: "#0a84ff"
    readonly property color green: "#30d158"
    readonly property color red: "#ff453a"
    readonly property color orange: "#ff9f0a"
    readonly property color warningFill: Qt.rgba(1.0, 0.624, 0.039, 0.12)
    readonly property color neutralDot: "#8e9099"

    readonly property int calloutSize: 13
    readonly property int captionSize: 11
    readonly property int caption2Size: 11
    readonly property string monospace: "monospace"
}
