import QtQuick
import Velto

// The block shown while a pairing window is open: heading, animated code artwork, the code as selectable
// text, the expiry note and Cancel. It keeps no state; its owner gives the code, the cancel action and the
// prefix of its object names.
Item {
    id: view
    property string code
    property string identifierPrefix: "pairing"
    // The code's time left in words, as the hub counts it down.
    readonly property string expiry: hub.pairingExpiry
    signal cancel()

    implicitHeight: stack.implicitHeight + 24

    // A screen reader reads the card as one group: its heading, the QR code, the code and its expiry, then
    // Cancel. Hidden, it leaves the tree.
    Accessible.role: Accessible.Grouping
    Accessible.name: qsTr("Scan with your iPhone")
    Accessible.description: view.expiry
    Accessible.ignored: !visible

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: Theme.quaternaryFill
    }

    Column {
        id: stack
        x: 12
        y: 12
        width: view.width - 24
        spacing: 12

        PlainLabel {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Scan with your iPhone")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: !visible
            font.bold: true
        }
        PairingArtwork {
            objectName: view.identifierPrefix + ".qr"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 220
            height: 220
            code: view.code
            reduceMotion: hub.reduceMotion
            Accessible.role: Accessible.Graphic
            Accessible.name: qsTr("QR code of the pairing code %1").arg(view.code)
            Accessible.ignored: !visible
        }
        Column {
            width: parent.width
            spacing: 4
            PlainLabel {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: qsTr("or enter this code")
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: !visible
                color: Theme.secondaryText
                font.pixelSize: Theme.captionSize
            }
            TextEdit {
                objectName: view.identifierPrefix + ".code"
                width: parent.width
                text: view.code
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                horizontalAlignment: TextEdit.AlignHCenter
                color: Theme.primaryText
                selectionColor: Theme.blue
                selectedTextColor: "white"
                font.family: Theme.monospace
                font.pixelSize: Theme.caption2Size
                renderType: Text.NativeRendering
                Accessible.role: Accessible.StaticText
                Accessible.name: view.code
                Accessible.description: view.code
                Accessible.ignored: !visible
            }
        }
        PlainLabel {
            objectName: view.identifierPrefix + ".expiry"
            visible: text.length > 0
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: view.expiry
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: !visible
            color: Theme.secondaryText
            font.pixelSize: Theme.captionSize
        }
        SmallButton {
            objectName: view.identifierPrefix + ".cancel"
            anchors.horizontalCenter: parent.horizontalCenter
            title: qsTr("Cancel")
            onClicked: view.cancel()
        }
    }
}
