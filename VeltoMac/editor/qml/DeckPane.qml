import QtQuick

// The Deck & Library tab's pane.
Item {
    implicitHeight: 200
}
