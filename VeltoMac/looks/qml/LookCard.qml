import QtQuick
import Velto.Looks
import Velto.Settings

// One trackpad look: its picture at card size, its name (with a check when chosen) and its line. The whole
// card is the button that chooses the look.
Item {
    id: card
    property string look
    property string name
    property string description
    property bool selected: false
    signal clicked()

    objectName: "appearance.look." + look
    width: 148
    implicitHeight: column.implicitHeight

    Accessible.role: Accessible.Button
    Accessible.name: name
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: card.clicked()
    activeFocusOnTab: true
    Keys.onSpacePressed: card.clicked()

    Column {
        id: column
        width: parent.width
        spacing: 6

        Item {
            width: 148
            height: 111
            TrackpadThemePreview {
                anchors.fill: parent
                theme: card.look
                margin: 10
                strokeScale: 0.7
                hint: "Drag to move"
                clipRadius: 8
            }
            Rectangle {
                anchors.fill: parent
                radius: 8
                color: "transparent"
                border.width: card.selected ? 2.5 : 1
                border.color: card.selected ? SettingsTheme.accent
                                            : Qt.rgba(SettingsTheme.secondary.r, SettingsTheme.secondary.g,
                                                      SettingsTheme.secondary.b, 0.3)
            }
        }
        Row {
            spacing: 4
            Rectangle {
                visible: card.selected
                anchors.verticalCenter: parent.verticalCenter
                width: 12
                height: 12
                radius: 6
                color: SettingsTheme.accent
                Text {
                    anchors.centerIn: parent
                    anchors.verticalCenterOffset: 0.5
                    text: "\u2713"
                    color: "#0b1a24"
                    font.pixelSize: 9
                    font.weight: Font.Bold
                }
            }
            Text {
                text: card.name
                color: SettingsTheme.primary
                font.pixelSize: SettingsTheme.caption
                font.weight: card.selected ? Font.DemiBold : Font.Normal
            }
        }
        Caption {
            width: 148
            small: true
            tertiary: true
            text: card.description
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: card.clicked()
    }
}
