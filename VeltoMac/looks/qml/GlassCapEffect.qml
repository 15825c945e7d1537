import QtQuick
import Velto.Looks

// Lays the "glassCap" shader over its content while the appearance has light and the glass is allowed. The
// content is rendered into a layer with a margin of the largest offset the shader samples at, so the rim
// can pull from beyond the edge; with the glass off the content shows as it is.
Item {
    id: root
    property var appearance
    property real cornerRadius
    default property alias content: holder.data

    readonly property var args: Glass.capArguments(appearance, width, height, cornerRadius)
    readonly property bool glassOn: args.size !== undefined
    readonly property real margin: glassOn ? args.maxSampleOffset : 0

    Item {
        id: holder
        anchors.fill: parent
    }
    ShaderEffectSource {
        id: layer
        sourceItem: root.glassOn ? holder : null
        hideSource: root.glassOn
        visible: false
        smooth: true
        sourceRect: Qt.rect(-root.margin, -root.margin, root.width + 2 * root.margin,
                            root.height + 2 * root.margin)
    }
    ShaderEffect {
        anchors.fill: parent
        visible: root.glassOn
        property variant source: layer
        property size size: root.glassOn ? root.args.size : Qt.size(1, 1)
        property real cornerRadius: root.glassOn ? root.args.cornerRadius : 0
        property real bevelWidth: root.glassOn ? root.args.bevelWidth : 1
        property real refractionOffset: root.glassOn ? root.args.refractionOffset : 0
        property real aberration: root.glassOn ? root.args.aberration : 0
        property point lightPosition: root.glassOn ? root.args.lightPosition : Qt.point(0.3, 0.16)
        property real specular: root.glassOn ? root.args.specular : 0
        property real edgeLight: root.glassOn ? root.args.edgeLight : 0
        fragmentShader: "qrc:/velto/looks/shaders/glassCap.frag.qsb"
    }
}
