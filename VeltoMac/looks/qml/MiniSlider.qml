import QtQuick
import QtQuick.Controls.Basic
import Velto.Settings

// A slider in the mini control size: a thin track filled in the accent colour up to a small round knob.
// Moves in the given steps; every movement is reported through `moved`, not only the release.
Slider {
    id: slider
    implicitHeight: 16
    snapMode: Slider.SnapAlways
    focusPolicy: Qt.StrongFocus
    leftPadding: 0
    rightPadding: 0

    background: Item {
        x: slider.leftPadding
        y: slider.topPadding + (slider.availableHeight - height) / 2
        width: slider.availableWidth
        height: 4
        Rectangle {
            anchors.fill: parent
            radius: 2
            color: SettingsTheme.trackFill
        }
        Rectangle {
            width: slider.handle.x + slider.handle.width / 2 - slider.leftPadding
            height: parent.height
            radius: 2
            color: SettingsTheme.accent
            opacity: slider.enabled ? 1 : 0.4
        }
    }
    handle: Rectangle {
        x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
        y: slider.topPadding + (slider.availableHeight - height) / 2
        width: 12
        height: 12
        radius: 6
        color: slider.pressed ? "#d9dbe0" : "#f4f5f7"
        border.width: slider.activeFocus ? 2 : 0.5
        border.color: slider.activeFocus ? Qt.rgba(SettingsTheme.accent.r, SettingsTheme.accent.g, SettingsTheme.accent.b, 0.7)
                                         : Qt.rgba(0, 0, 0, 0.35)
    }
}
