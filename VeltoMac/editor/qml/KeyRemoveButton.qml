import QtQuick

// The remove button in the top-trailing corner of a filled key: a white cross on a dark disc with a light
// rim, so it shows on a dark icon as well as on a light one.
MouseArea {
    id: button
    property string title
    signal removeRequested()

    width: 16
    height: 16
    onClicked: button.removeRequested()
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.onPressAction: button.removeRequested()

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: Qt.rgba(0, 0, 0, button.pressed ? 0.8 : 0.6)
        border.width: 1.25
        border.color: Qt.rgba(1, 1, 1, 0.9)
        Repeater {
            model: [45, -45]
            delegate: Rectangle {
                required property int modelData
                anchors.centerIn: parent
                width: 7.5
                height: 1.6
                radius: 0.8
                rotation: modelData
                color: "white"
            }
        }
    }
}
