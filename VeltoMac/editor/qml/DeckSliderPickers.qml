import QtQuick
import Velto.Settings
import "qrc:/velto/settings/qml" as Settings

// What the phone's two slider columns control: one pop-up per side, then a note. A choice is written to the
// hub at once; both sides may hold the same kind.
DeckContentBox {
    id: box
    property QtObject paneState
    readonly property var options: paneState.sliderOptionList()

    objectName: "deck.sliderLibrary"
    implicitHeight: Math.max(150, column.implicitHeight + 20)

    function indexOfTag(tag) {
        for (let i = 0; i < options.length; ++i)
            if (options[i].tag === tag)
                return i
        return 0
    }

    Column {
        id: column
        x: 10
        y: 10
        width: parent.width - 20
        spacing: 10

        Repeater {
            model: [
                { "label": "Left column", "side": 0 },
                { "label": "Right column", "side": 1 }
            ]
            delegate: Column {
                required property var modelData
                required property int index
                width: column.width
                spacing: 10
                Rectangle {
                    visible: index > 0
                    width: parent.width
                    height: 1
                    color: SettingsTheme.separator
                }
                Row {
                    spacing: 10
                    Settings.SettingsText {
                        width: 86
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData.label
                        color: SettingsTheme.secondary
                        font.pixelSize: 12
                        wrapMode: Text.NoWrap
                    }
                    Settings.MenuPicker {
                        width: 168
                        anchors.verticalCenter: parent.verticalCenter
                        model: box.options.map(option => option.title)
                        currentIndex: box.indexOfTag(modelData.side === 0 ? box.paneState.leftSliderTag
                                                                          : box.paneState.rightSliderTag)
                        onActivated: (choice) => box.paneState.chooseSlider(modelData.side, box.options[choice].tag)
                        Accessible.name: modelData.label
                    }
                }
            }
        }
        Settings.SettingsText {
            width: parent.width
            text: "Music volume drives Music, Rhythmbox or Spotify, whichever is running. A side set to None stays empty on the phone."
            color: SettingsTheme.tertiary
            font.pixelSize: SettingsTheme.caption2
        }
    }
}
