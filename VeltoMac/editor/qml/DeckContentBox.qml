import QtQuick

// The faint rounded box each tab of the deck library shows its content in.
Rectangle {
    radius: 8
    color: Qt.rgba(1, 1, 1, 0.035)
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.05)
}
