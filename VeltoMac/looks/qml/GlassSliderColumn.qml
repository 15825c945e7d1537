import QtQuick
import Velto.Looks

// One of the phone's slider columns under the glass: the dark track, the light level fill rising from the
// bottom and the kind's two symbols. A column without a slider shows only its dimmed track.
Item {
    id: column
    // The slider kind's raw value (0 volume, 1 brightness, 2 mic gain, 3 music volume); -1 for none.
    property int kind: -1
    // The level from 0 to 1; not a number when none has been read.
    property real value: NaN
    property var appearance

    opacity: kind < 0 ? 0.35 : 1

    GlassCapEffect {
        anchors.fill: parent
        appearance: column.appearance
        cornerRadius: 0.45 * column.width
        GlassColumnLayer {
            anchors.fill: parent
            kind: column.kind
            value: column.value
        }
    }
}
