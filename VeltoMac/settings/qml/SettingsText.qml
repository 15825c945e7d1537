import QtQuick
import Velto.Settings

// Text that never interprets markup: phone names, log lines, advice and codes are shown as they stand.
Text {
    textFormat: Text.PlainText
    color: SettingsTheme.primary
    font.pixelSize: SettingsTheme.body
    wrapMode: Text.Wrap
    renderType: Text.NativeRendering
}
