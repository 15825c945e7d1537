import QtQuick
import QtQuick.Controls.Basic
import Velto.Settings

// A segmented control of the dock section: one segment per title at its natural width, the chosen one
// filled with the accent. `label` names it for accessibility, `help` is its tooltip.
Rectangle {
    id: picker
    property var titles: []
    property int current: -1
    property string label
    property string help
    signal chosen(int index)

    implicitWidth: segments.implicitWidth + 4
    implicitHeight: 22
    radius: 6
    color: SettingsTheme.controlFill
    border.width: 1
    border.color: SettingsTheme.controlBorder

    Accessible.role: Accessible.PageTabList
    Accessible.name: label
    ToolTip.text: help
    ToolTip.visible: hover.hovered && help.length > 0
    ToolTip.delay: 700
    HoverHandler { id: hover }

    Row {
        id: segments
        x: 2
        y: 2
        height: picker.height - 4
        Repeater {
            model: picker.titles
            delegate: Rectangle {
                id: segment
                required property string modelData
                required property int index
                readonly property string title: modelData
                readonly property bool selected: picker.current === index
                width: caption.implicitWidth + 20
                height: segments.height
                radius: 4
                color: selected ? (mouse.pressed ? Qt.darker(SettingsTheme.settingsAccentDeep, 1.2)
                                                 : SettingsTheme.settingsAccentDeep)
                     : mouse.pressed ? SettingsTheme.controlPressed
                     : mouse.containsMouse ? Qt.rgba(1, 1, 1, 0.05) : "transparent"
                border.width: selected ? 1 : 0
                border.color: Qt.rgba(1, 1, 1, 0.18)

                Accessible.role: Accessible.RadioButton
                Accessible.name: title
                Accessible.checked: selected
                Accessible.onPressAction: picker.chosen(index)

                // A hairline between two segments that are not chosen.
                Rectangle {
                    visible: segment.index > 0 && !segment.selected && picker.current !== segment.index - 1
                    x: -0.5
                    anchors.verticalCenter: parent.verticalCenter
                    width: 1
                    height: parent.height - 8
                    color: SettingsTheme.separator
                }
                Text {
                    id: caption
                    anchors.centerIn: parent
                    text: segment.title
                    color: segment.selected ? "#ffffff" : SettingsTheme.primary
                    font.pixelSize: SettingsTheme.caption
                    font.weight: segment.selected ? Font.Medium : Font.Normal
                }
                MouseArea {
                    id: mouse
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: picker.chosen(segment.index)
                }
            }
        }
    }
}
