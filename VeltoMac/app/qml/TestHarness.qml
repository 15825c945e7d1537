import QtQuick
import QtQuick.Controls.Basic as Controls

// The hidden test window: the menu-bar panel at the left, then the settings window's Connection pane, and
// the Diagnostics pane above the Gestures pane, each 360 wide in a scroll area of its own. The panes are the
// settings window's own, on the same hub.
Rectangle {
    id: harness
    objectName: "main"
    width: 1040
    height: 700
    color: Theme.background

    component PaneScroller: Flickable {
        id: scroller
        property alias source: loader.source
        readonly property alias pane: loader.item
        width: 360
        clip: true
        contentWidth: width
        contentHeight: loader.item ? Math.ceil(loader.item.implicitHeight) : 0
        boundsBehavior: Flickable.StopAtBounds
        Controls.ScrollBar.vertical: Controls.ScrollBar {
            policy: scroller.contentHeight > scroller.height ? Controls.ScrollBar.AlwaysOn
                                                             : Controls.ScrollBar.AlwaysOff
        }
        Loader {
            id: loader
            width: scroller.width
        }
    }

    Row {
        anchors.fill: parent
        spacing: 0
        MenuBarPanel {
            id: panel
        }
        Rectangle { width: 1; height: harness.height; color: Theme.divider }
        PaneScroller {
            objectName: "harness.connection"
            height: harness.height
            source: "qrc:/velto/settings/qml/ConnectionPane.qml"
        }
        Rectangle { width: 1; height: harness.height; color: Theme.divider }
        Column {
            width: 360
            spacing: 0
            PaneScroller {
                objectName: "harness.diagnostics"
                height: (harness.height - 1) / 2
                source: "qrc:/velto/settings/qml/DiagnosticsPane.qml"
            }
            Rectangle { width: 360; height: 1; color: Theme.divider }
            PaneScroller {
                objectName: "harness.gestures"
                height: (harness.height - 1) / 2
                source: "qrc:/velto/looks/GesturesPane.qml"
            }
        }
    }
}
