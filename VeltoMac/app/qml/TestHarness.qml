import QtQuick

// The hidden test window: the menu-bar panel at the left, then the settings window's Connection pane, and
// the Diagnostics pane above the Gestures pane, each 360 wide. The panes come with the settings window; until
// then their columns stand empty.
Rectangle {
    id: harness
    objectName: "main"
    width: 1040
    height: 700
    color: Theme.background

    Row {
        anchors.fill: parent
        spacing: 0
        MenuBarPanel {
            id: panel
        }
        Rectangle { width: 1; height: harness.height; color: Theme.divider }
        Flickable {
            objectName: "harness.connection"
            width: 360
            height: harness.height
            clip: true
            contentHeight: connectionPane.height
            Item { id: connectionPane; width: 360; height: 0 }
        }
        Rectangle { width: 1; height: harness.height; color: Theme.divider }
        Column {
            width: 360
            spacing: 0
            Flickable {
                objectName: "harness.diagnostics"
                width: 360
                height: (harness.height - 1) / 2
                clip: true
            }
            Rectangle { width: 360; height: 1; color: Theme.divider }
            Flickable {
                objectName: "harness.gestures"
                width: 360
                height: (harness.height - 1) / 2
                clip: true
            }
        }
    }
}
