import QtQuick
import Velto.Looks
import Velto.Settings

// The Appearance tab: the deck keys' glass on the left (a live preview, presets, five sliders and the press
// burst) and the trackpad's look on the right (a card per look). Every change is written at once; the hub
// saves and sends.
Item {
    id: pane
    implicitWidth: 860
    implicitHeight: layout.implicitHeight + 40

    AppearancePaneModel {
        id: paneModel
        settings: LooksHub
    }

    Row {
        id: layout
        x: 20
        y: 20
        width: pane.width - 40
        spacing: 24

        Column {
            id: glassColumn
            width: 400
            spacing: 10

            SectionHeading { text: "DECK GLASS" }
            Caption {
                width: parent.width
                text: "How the phone's keys are made: refraction, colour and light, computed per pixel on the phone. This preview runs the identical shader."
            }
            Item {
                width: parent.width
                height: preview.implicitHeight
                GlassPreview {
                    id: preview
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: implicitWidth
                    height: implicitHeight
                    appearance: paneModel.appearance
                    icons: paneModel.sampleIcons
                }
            }
            Row {
                spacing: 8
                Repeater {
                    model: paneModel.presetTitles
                    delegate: BorderedButton {
                        required property string modelData
                        required property int index
                        title: modelData
                        tinted: paneModel.currentPreset === index
                        onClicked: paneModel.applyPreset(index)
                    }
                }
            }
            Repeater {
                model: paneModel.sliders
                delegate: Column {
                    id: block
                    required property var modelData
                    required property int index
                    width: glassColumn.width
                    spacing: 2
                    Item {
                        width: parent.width
                        height: Math.max(sliderLabel.implicitHeight, valueText.implicitHeight)
                        Text {
                            id: sliderLabel
                            anchors.verticalCenter: parent.verticalCenter
                            text: block.modelData.label
                            color: SettingsTheme.primary
                            font.pixelSize: SettingsTheme.caption
                        }
                        Text {
                            id: valueText
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: paneModel.sliderTexts[block.index]
                            color: SettingsTheme.secondary
                            font.pixelSize: SettingsTheme.caption
                        }
                    }
                    MiniSlider {
                        width: parent.width
                        from: block.modelData.from
                        to: block.modelData.to
                        stepSize: block.modelData.step
                        value: paneModel.sliderValues[block.index]
                        Accessible.name: block.modelData.label
                        onMoved: paneModel.setSliderValue(block.index, value)
                    }
                    Caption {
                        width: parent.width
                        small: true
                        tertiary: true
                        text: block.modelData.help
                    }
                }
            }
            MiniSwitch {
                width: parent.width
                checked: paneModel.pressBurst
                onToggled: paneModel.pressBurst = checked
                text: "Press burst"
                Accessible.name: text
                contentItem: Column {
                    rightPadding: parent.indicator.width + parent.spacing
                    spacing: 2
                    Text {
                        text: "Press burst"
                        color: SettingsTheme.primary
                        font.pixelSize: SettingsTheme.caption
                    }
                    Caption {
                        small: true
                        tertiary: true
                        text: "A spectrum ring races the key on every tap, hold and flick."
                    }
                }
            }
            Caption {
                width: parent.width
                small: true
                tertiary: true
                text: "Changes reach the phone as you let a slider settle. Everything at zero costs the phone nothing at all."
            }
        }

        Rectangle {
            width: 1
            height: Math.max(glassColumn.height, lookColumn.height)
            color: SettingsTheme.separator
        }

        Column {
            id: lookColumn
            width: layout.width - glassColumn.width - 1 - 2 * layout.spacing
            spacing: 10

            SectionHeading { text: "TRACKPAD LOOK" }
            Caption {
                width: parent.width
                text: "What the phone's trackpad is made of. These previews are the phone's own drawing, at card size."
            }
            Grid {
                columns: 2
                columnSpacing: 14
                rowSpacing: 14
                Repeater {
                    model: paneModel.looks
                    delegate: LookCard {
                        required property var modelData
                        look: modelData.raw
                        name: modelData.name
                        description: modelData.description
                        selected: paneModel.look === modelData.raw
                        onClicked: paneModel.chooseLook(modelData.raw)
                    }
                }
            }
            Caption {
                width: parent.width
                small: true
                tertiary: true
                text: "The look reaches the phone the moment you pick it, and is remembered for the next one that connects."
            }
        }
    }
}
