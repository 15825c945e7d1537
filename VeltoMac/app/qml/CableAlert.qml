import QtQuick

// The Cable-only alert: Return uses Automatic, Escape keeps Cable only.
Rectangle {
    id: alert
    signal answered(bool useAutomatic)

    width: 380
    height: column.implicitHeight + 40
    color: Theme.background
    focus: true
    Keys.onReturnPressed: alert.answered(true)
    Keys.onEnterPressed: alert.answered(true)
    Keys.onEscapePressed: alert.answered(false)

    Row {
        x: 20
        y: 20
        spacing: 14
        Image {
            source: "image://symbol/network-wired-disconnected-symbolic/" + Theme.orange.toString().slice(1)
            sourceSize: Qt.size(36, 36)
            cache: false
            width: 36
            height: 36
        }
        Column {
            id: column
            width: alert.width - 40 - 50
            spacing: 8
            PlainLabel {
                width: parent.width
                text: qsTr("Cable isn\u2019t connected")
                font.bold: true
            }
            PlainLabel {
                width: parent.width
                text: qsTr("Velto is set to Cable only. Without a cable, paired iPhones keep waiting and do not try Wi\u2011Fi. Press Return to use Automatic and let Velto choose the best available Wi\u2011Fi path.")
                color: Theme.secondaryText
                font.pixelSize: 12
            }
            Item { width: 1; height: 6 }
            Row {
                anchors.right: parent.right
                spacing: 8
                SmallButton {
                    objectName: "cableFallback.keep"
                    title: qsTr("Keep Cable Only")
                    onClicked: alert.answered(false)
                }
                SmallButton {
                    objectName: "cableFallback.useAutomatic"
                    title: qsTr("Use Automatic")
                    color: Theme.blue
                    onClicked: alert.answered(true)
                }
            }
        }
    }
}
