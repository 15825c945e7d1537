import QtQuick
import QtQuick.Controls.Basic as Controls
import Velto.Settings

// What the live link is doing: held buttons, the signal panel (30 redraws a second while on screen during a
// session), the link doctor's advice and the last lines of the hub's log. It only reads.
Item {
    id: pane
    implicitHeight: column.implicitHeight + 32

    DiagnosticsPaneModel {
        id: diagnostics
        objectName: "diagnostics.model"
        hub: settingsHub
        // The signal panel is refreshed only while the pane is on screen.
        active: pane.visible && pane.Window.window !== null && pane.Window.visibility !== Window.Hidden
                && pane.Window.visibility !== Window.Minimized
    }

    Column {
        id: column
        x: 16
        y: 16
        width: pane.width - 32
        spacing: 16

        SettingsText {
            objectName: "status.holding"
            text: diagnostics.holdingText
            color: SettingsTheme.tertiary
            font.pixelSize: SettingsTheme.caption2
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.description: text
        }

        Column {
            objectName: "connection.signalPanel"
            width: parent.width
            spacing: 6

            Item {
                width: parent.width
                height: Math.max(signalsHeading.implicitHeight, 14)
                SectionHeading {
                    id: signalsHeading
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("SIGNALS")
                }
                Row {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 11
                        height: 11
                        radius: 5.5
                        color: diagnostics.touchDown ? SettingsTheme.red : Qt.rgba(1, 1, 1, 0.56 * 0.2)
                    }
                    SettingsText {
                        text: qsTr("finger on glass")
                        font.pixelSize: SettingsTheme.caption2
                        color: diagnostics.touchDown ? SettingsTheme.primary : SettingsTheme.secondary
                        wrapMode: Text.NoWrap
                    }
                }
            }

            Row {
                objectName: "connection.touchPoint"
                spacing: 10
                Repeater {
                    model: [diagnostics.pointX, diagnostics.pointY]
                    SettingsText {
                        required property string modelData
                        text: modelData
                        wrapMode: Text.NoWrap
                        // The padded numbers keep their columns in a fixed-pitch face.
                        font.family: SettingsTheme.monospace
                        font.pixelSize: SettingsTheme.caption2
                        color: diagnostics.hasPoint ? SettingsTheme.secondary : SettingsTheme.tertiary
                    }
                }
            }

            SettingsText {
                objectName: "connection.doctor"
                visible: diagnostics.adviceText.length > 0
                width: parent.width
                text: diagnostics.adviceText
                color: SettingsTheme.orange
                font.pixelSize: SettingsTheme.caption2
            }

            SettingsText {
                visible: diagnostics.streams.length === 0
                text: qsTr("No session - nothing is arriving.")
                color: SettingsTheme.tertiary
                font.pixelSize: SettingsTheme.caption2
            }

            Grid {
                id: streams
                visible: diagnostics.streams.length > 0
                width: parent.width
                columns: 2
                columnSpacing: 8
                rowSpacing: 4
                Repeater {
                    model: diagnostics.streams
                    Row {
                        required property var modelData
                        width: (streams.width - streams.columnSpacing) / 2
                        spacing: 6
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 8
                            height: 8
                            radius: 4
                            color: modelData.live ? SettingsTheme.red : Qt.rgba(1, 1, 1, 0.56 * 0.2)
                        }
                        SettingsText {
                            text: modelData.name
                            wrapMode: Text.NoWrap
                            font.pixelSize: SettingsTheme.caption2
                            color: modelData.seen ? SettingsTheme.secondary : SettingsTheme.tertiary
                        }
                    }
                }
            }
        }

        Column {
            width: parent.width
            spacing: 6

            // The General tab's group around this pane is "ACTIVITY" already.
            SectionHeading {
                objectName: "diagnostics.logHeading"
                text: qsTr("LOG")
            }

            // Opens at the newest line and follows each new one, unless the user scrolled up to read: then
            // it stays until they scroll back to the end. A screen reader reads each line.
            ListView {
                id: log
                objectName: "diagnostics.log"
                // Whether new lines scroll into view.
                property bool following: true

                width: parent.width
                height: 180
                clip: true
                spacing: 2
                boundsBehavior: Flickable.StopAtBounds
                model: diagnostics.logLines
                Accessible.role: Accessible.List
                Accessible.name: qsTr("Log")

                function follow() {
                    if (following) positionViewAtEnd()
                }
                // Only what the user does decides it: the lines that leave the front move the view too.
                function userMoved() {
                    following = atYEnd
                }
                Component.onCompleted: Qt.callLater(follow)
                onCountChanged: Qt.callLater(follow)
                onHeightChanged: Qt.callLater(follow)
                // A drag, a flick or the wheel.
                onMovementEnded: userMoved()

                Controls.ScrollBar.vertical: Controls.ScrollBar {
                    policy: Controls.ScrollBar.AlwaysOn
                    width: 8
                    onPressedChanged: if (!pressed) log.userMoved()
                    contentItem: Rectangle {
                        implicitWidth: 4
                        radius: 2
                        color: Qt.rgba(1, 1, 1, 0.28)
                    }
                }

                delegate: SettingsText {
                    required property string line
                    width: log.width - 12
                    text: line
                    font.family: SettingsTheme.monospace
                    font.pixelSize: SettingsTheme.caption2
                    color: SettingsTheme.secondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }
}
