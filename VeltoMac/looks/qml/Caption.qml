import QtQuick

// Running text of a pane: wraps onto as many lines as it needs.
Text {
    property bool small: false
    property bool tertiary: false
    color: tertiary ? LooksTheme.tertiary : LooksTheme.secondary
    font.pixelSize: small ? LooksTheme.caption2 : LooksTheme.caption
    wrapMode: Text.WordWrap
    lineHeight: 1.08
}
