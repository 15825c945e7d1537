import QtQuick
import QtQuick.Controls.Basic as Controls
import Velto.Settings

// The help text of a control, shown after the pointer has rested on it: a small dark tag with the text.
Controls.ToolTip {
    id: tip
    delay: 700
    padding: 6
    contentItem: Text {
        text: tip.text
        color: SettingsTheme.primary
        font.pixelSize: SettingsTheme.caption
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        radius: 6
        color: "#2a2d34"
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.12)
    }
}
