import QtQuick

// Text that never interprets markup: every text from outside (phone names, log lines, advice) is shown as it
// stands.
Text {
    textFormat: Text.PlainText
    color: Theme.primaryText
    font.pixelSize: Theme.calloutSize
    wrapMode: Text.Wrap
    renderType: Text.NativeRendering
}
