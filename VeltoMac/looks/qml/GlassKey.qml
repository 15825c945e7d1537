import QtQuick
import Velto.Looks

// One deck key under the glass: a dark plate with its shadow, the cap holding the icon with the glass shader
// over it, and the glass face with its highlight and rim. The key's frame is 1.05 × keyWidth square.
Item {
    id: key
    // The key's icon (an image).
    property var icon
    // The glass: {refraction, aberration, specular, bevel, edgeLight}; the press burst is not drawn here.
    property var appearance
    property real keyWidth: 84
    property bool dimmed: false

    implicitWidth: 1.05 * keyWidth
    implicitHeight: implicitWidth
    width: implicitWidth
    height: implicitHeight

    GlassKeyLayer {
        part: "plate"
        keyWidth: key.keyWidth
        x: (key.width - 1.05 * key.keyWidth) / 2 - shadowReach
        y: (key.height - 1.05 * key.keyWidth) / 2 - shadowReach
        width: 1.05 * key.keyWidth + 2 * shadowReach
        height: width
    }
    GlassCapEffect {
        anchors.centerIn: parent
        width: 0.9 * key.keyWidth
        height: width
        appearance: key.appearance
        cornerRadius: 0.115 * key.keyWidth
        GlassKeyLayer {
            anchors.fill: parent
            part: "cap"
            keyWidth: key.keyWidth
            icon: key.icon
            dimmed: key.dimmed
        }
    }
    GlassKeyLayer {
        anchors.centerIn: parent
        width: 1.05 * key.keyWidth
        height: width
        part: "face"
        keyWidth: key.keyWidth
    }
}
