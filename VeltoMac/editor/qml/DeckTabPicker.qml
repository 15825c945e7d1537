import QtQuick
import Velto.Settings

// A segmented picker: one segment per title, the chosen one raised. `activated` reports a click; the owner
// keeps the choice.
Rectangle {
    id: picker
    property var titles: []
    property int current: 0
    signal activated(int index)

    implicitHeight: 24
    radius: 6
    color: SettingsTheme.controlFill
    border.width: 1
    border.color: SettingsTheme.controlBorder
    Accessible.role: Accessible.PageTabList

    Row {
        anchors.fill: parent
        anchors.margins: 2
        Repeater {
            model: picker.titles
            delegate: Item {
                id: segment
                required property string modelData
                required property int index
                readonly property bool chosen: picker.current === index
                width: (picker.width - 4) / picker.titles.length
                height: parent.height

                Accessible.role: Accessible.PageTab
                Accessible.name: modelData
                Accessible.selectable: true
                Accessible.selected: chosen
                Accessible.onPressAction: picker.activated(index)

                Rectangle {
                    anchors.fill: parent
                    radius: 5
                    visible: segment.chosen
                    gradient: Gradient {
                        GradientStop { position: 0; color: Qt.rgba(1, 1, 1, 0.24) }
                        GradientStop { position: 1; color: Qt.rgba(1, 1, 1, 0.18) }
                    }
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, 0.08)
                }
                // A hairline between two segments that are not chosen.
                Rectangle {
                    visible: segment.index > 0 && !segment.chosen && picker.current !== segment.index - 1
                    width: 1
                    height: parent.height - 10
                    anchors.verticalCenter: parent.verticalCenter
                    color: SettingsTheme.separator
                }
                Text {
                    anchors.centerIn: parent
                    text: segment.modelData
                    color: segment.chosen ? "white" : SettingsTheme.primary
                    font.pixelSize: SettingsTheme.caption
                    font.weight: segment.chosen ? Font.Medium : Font.Normal
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: picker.activated(segment.index)
                }
            }
        }
    }
}
