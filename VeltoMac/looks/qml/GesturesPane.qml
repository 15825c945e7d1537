import QtQuick
import Velto.Looks
import Velto.Settings

// The Gestures tab: whether the focused app's key shows on the phone's trackpad, and the nine values the
// phone's gesture recogniser is tuned with, each with its slider, its current and shipped value and a
// sentence on what it does. Every slider step is written at once; the hub saves and sends.
Item {
    id: pane
    objectName: "connection.gestureTuning"
    implicitWidth: 400
    implicitHeight: content.y + content.implicitHeight

    GesturesPaneModel {
        id: paneModel
        settings: LooksHub
    }

    Column {
        id: content
        x: 16
        y: 16
        width: pane.width - 32
        spacing: 8
        bottomPadding: 16

        SectionHeading { text: "FOCUSED APP KEY" }

        MiniSwitch {
            objectName: "gestures.stripTile"
            width: parent.width
            mini: false
            checked: paneModel.stripTileEnabled
            onToggled: paneModel.stripTileEnabled = checked
            text: "Show the focused app's deck key on the trackpad"
            Accessible.name: text
            contentItem: Text {
                rightPadding: parent.indicator.width + parent.spacing
                text: parent.text
                color: SettingsTheme.primary
                font.pixelSize: SettingsTheme.body
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
            }
        }

        Caption {
            width: parent.width
            text: "The app you're working in appears at the top of the glass, wearing its deck icon. Tap it to bring the app forward; drag off it to fire the flicks you bound on the deck."
        }

        Item {
            width: parent.width
            height: 9
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                height: 1
                color: SettingsTheme.separator
            }
        }

        SectionHeading { text: "GESTURE TUNING" }

        Repeater {
            model: paneModel.rows
            delegate: Column {
                id: row
                required property var modelData
                required property int index
                width: content.width
                spacing: 2

                Row {
                    width: parent.width
                    spacing: 6
                    Text {
                        id: label
                        text: row.modelData.label
                        color: SettingsTheme.primary
                        font.pixelSize: SettingsTheme.caption2
                    }
                    Item {
                        width: parent.width - label.width - current.width - shipped.width - 3 * parent.spacing
                        height: 1
                    }
                    Text {
                        id: current
                        text: paneModel.valueTexts[row.index]
                        color: SettingsTheme.primary
                        font.pixelSize: SettingsTheme.caption2
                        font.weight: Font.DemiBold
                    }
                    Text {
                        id: shipped
                        text: row.modelData.shippedText
                        color: SettingsTheme.tertiary
                        font.pixelSize: SettingsTheme.caption2
                    }
                }
                MiniSlider {
                    width: parent.width
                    from: row.modelData.from
                    to: row.modelData.to
                    stepSize: row.modelData.step
                    value: paneModel.values[row.index]
                    Accessible.name: row.modelData.label
                    onMoved: paneModel.setValue(row.index, value)
                }
                Caption {
                    width: parent.width
                    small: true
                    text: row.modelData.help
                }
            }
        }

        Item { width: 1; height: 4 }
        BorderedButton {
            title: "Reset to shipped values"
            onClicked: paneModel.resetToShipped()
        }
    }
}
