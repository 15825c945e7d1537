import QtQuick

// A small push button in the panel's style; `borderless` drops the fill until the pointer is over it.
Rectangle {
    id: button
    property string title
    property bool borderless: false
    signal clicked()

    implicitWidth: label.implicitWidth + 20
    implicitHeight: 22
    radius: 6
    color: mouse.pressed ? Theme.controlPressed
         : mouse.containsMouse ? Theme.controlHover
         : borderless ? "transparent" : Theme.controlFill
    border.width: borderless ? 0 : 1
    border.color: Qt.rgba(1, 1, 1, 0.06)
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: title
    // Hidden (itself or its card), it leaves the tree.
    Accessible.ignored: !visible
    Accessible.onPressAction: button.clicked()
    Keys.onSpacePressed: button.clicked()

    PlainLabel {
        id: label
        anchors.centerIn: parent
        text: button.title
        font.pixelSize: 12
        wrapMode: Text.NoWrap
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
