import QtQuick

// A tab whose pane is not here yet: its heading alone.
Item {
    property string title
    implicitHeight: heading.implicitHeight + 32

    SectionHeading {
        id: heading
        x: 16
        y: 16
        text: parent.title.toUpperCase()
    }
}
