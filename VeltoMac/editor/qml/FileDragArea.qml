import QtQuick

// The pointer area of something that can be dragged away as one file: a press and release that stay put is
// a tap; a press that moves a few points starts a drag through the window system, carrying the file's URL
// and a picture of `picture`, which can be dropped on a key here, in another window or in another program.
//
// The window system's drag runs an event loop of its own until the drop, and the drop may change (or
// empty) the very key that started it. So the drag starts only once the mouse event that crossed the
// threshold has been handled, the mouse area is never given a drag target, and Drag.active is bound to
// nothing (binding it reported a binding loop on every drag).
Item {
    id: root
    // The file to drag; empty when there is nothing to drag.
    property string fileUrl
    // The item whose picture follows the pointer.
    property Item picture
    property alias hoverEnabled: area.hoverEnabled
    readonly property alias containsMouse: area.containsMouse
    readonly property alias pressed: area.pressed
    // From the press that moved until the drag is over.
    readonly property bool dragging: area.dragging
    // Emitted as a drag starts, before it can be dropped anywhere.
    signal dragStarted()
    // A press and release that did not drag.
    signal tapped()

    MouseArea {
        id: area
        property bool dragging: false
        property point pressedAt
        anchors.fill: parent
        // A mouse area's own flag, which the item's does not set.
        enabled: root.enabled

        onPressed: mouse => {
            pressedAt = Qt.point(mouse.x, mouse.y)
            dragging = false
            if (root.fileUrl !== "" && root.picture)
                root.picture.grabToImage(result => carrier.Drag.imageSource = result.url)
        }
        onPositionChanged: mouse => {
            if (!pressed || dragging || root.fileUrl === "")
                return
            if (Math.abs(mouse.x - pressedAt.x) < 4 && Math.abs(mouse.y - pressedAt.y) < 4)
                return
            dragging = true
            Qt.callLater(area.startDrag)
        }
        onClicked: if (!dragging) root.tapped()

        function startDrag() {
            // Released before the drag could start: nothing is carried.
            if (pressed && root.fileUrl !== "") {
                carrier.url = root.fileUrl
                root.dragStarted()
                // An automatic drag runs to its drop right here.
                carrier.Drag.active = true
            }
            // Where the window system kept the release for the drag, the press is dropped here, so hovering
            // and the next click work again.
            if (pressed) {
                visible = false
                visible = true
            }
            dragging = false
        }
    }

    Item {
        id: carrier
        property string url
        width: root.picture ? root.picture.width : 0
        height: root.picture ? root.picture.height : 0
        Drag.dragType: Drag.Automatic
        Drag.supportedActions: Qt.CopyAction
        Drag.proposedAction: Qt.CopyAction
        Drag.hotSpot.x: width / 2
        Drag.hotSpot.y: height / 2
        Drag.mimeData: ({ "text/uri-list": carrier.url })
    }
}
