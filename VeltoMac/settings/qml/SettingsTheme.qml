pragma Singleton
import QtQuick

// The settings window's look, for every pane it holds: always the dark scheme, the two settings blues, the
// label styles and the text sizes. QML reaches it as the singleton SettingsTheme of "Velto.Settings". The
// default sans face has tabular figures, so numbers line up as monospaced digits.
QtObject {
    function blueThemeColor(red, green) {
        return Qt.rgba(red, green, 1.0, 1.0)
    }

    readonly property color settingsAccent: blueThemeColor(0.349, 0.82)
    readonly property color settingsAccentDeep: blueThemeColor(0.451, 0.58)
    // The accent the panes' selected and active controls take.
    readonly property color accent: settingsAccent

    // Label styles of the dark scheme.
    readonly property color primary: Qt.rgba(1, 1, 1, 0.88)
    readonly property color secondary: Qt.rgba(1, 1, 1, 0.56)
    readonly property color tertiary: Qt.rgba(1, 1, 1, 0.30)
    readonly property color quaternary: Qt.rgba(1, 1, 1, 0.12)
    readonly property color orange: "#ff9f0a"
    readonly property color red: "#ff453a"
    readonly property color separator: Qt.rgba(1, 1, 1, 0.10)
    readonly property color controlFill: Qt.rgba(1, 1, 1, 0.10)
    readonly property color controlHover: Qt.rgba(1, 1, 1, 0.15)
    readonly property color controlPressed: Qt.rgba(1, 1, 1, 0.22)
    readonly property color controlBorder: Qt.rgba(1, 1, 1, 0.09)
    // The empty part of a mini slider's track.
    readonly property color trackFill: Qt.rgba(1, 1, 1, 0.16)
    // Behind the backdrop's own drawing, and its whole look where shaders cannot run.
    readonly property color windowBase: "#101216"

    // Text sizes, in pixels.
    readonly property int body: 13
    readonly property int callout: 12
    readonly property int subheadline: 11
    readonly property int caption: 11
    readonly property int caption2: 10
    readonly property int headline: 13
    readonly property string monospace: "monospace"

    // Tab switches and everything that follows them.
    readonly property int switchDuration: 180
}
