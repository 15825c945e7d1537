import QtQuick

// A text link: opens its address, or runs `clicked` when it has none.
PlainLabel {
    id: link
    property string url
    signal clicked()

    color: Theme.link
    font.pixelSize: Theme.captionSize
    font.underline: mouse.containsMouse
    // As wide as its text, unless what holds it sets a width it must wrap within.
    width: parent && parent.widest !== undefined ? Math.min(implicitWidth, parent.widest) : implicitWidth
    wrapMode: Text.Wrap
    // Drawn as a link; one that does something here rather than open an address is a button to a screen
    // reader (Unlock..., Ask Again, OK).
    Accessible.role: link.url.length > 0 ? Accessible.Link : Accessible.Button
    Accessible.name: text
    // Hidden (itself or its card), it leaves the tree.
    Accessible.ignored: !visible
    // A screen reader's press does what a click does.
    Accessible.onPressAction: link.activate()

    function activate() {
        if (link.url.length > 0)
            hub.openLink(link.url);
        else
            link.clicked();
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: link.activate()
    }
}
