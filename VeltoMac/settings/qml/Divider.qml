import QtQuick
import Velto.Settings

// A hairline across the pane with 6 pixels of room above and below.
Item {
    width: parent ? parent.width : 0
    height: 13
    Rectangle {
        y: 6
        width: parent.width
        height: 1
        color: SettingsTheme.separator
    }
}
