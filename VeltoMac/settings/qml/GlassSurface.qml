import QtQuick

// Frosted glass filling this item's rounded rectangle: the blurred backdrop under it, lifted and rimmed,
// with a soft shadow around it. Without shaders, a tinted translucent fill with a hairline edge.
Item {
    id: glass
    property real radius: 16
    // The backdrop's blurred texture (SettingsBackdrop.blurred); null falls back to the plain fill.
    property Item blurSource: null
    property real lift: 0.10
    property real shadowStrength: 0.35
    property real margin: 14

    ShaderEffect {
        // Kept as a texture, redrawn only when the glass changes size or what lies under it changes.
        layer.enabled: true
        x: -glass.margin
        y: -glass.margin
        width: glass.width + 2 * glass.margin
        height: glass.height + 2 * glass.margin
        visible: glass.blurSource !== null && glass.width > 0 && glass.height > 0
        property var backdrop: glass.blurSource
        property size itemSize: Qt.size(width, height)
        property real margin: glass.margin
        property real radius: glass.radius
        property real lift: glass.lift
        property real shadowStrength: glass.shadowStrength
        vertexShader: "qrc:/velto/settings/shaders/glass.vert.qsb"
        fragmentShader: "qrc:/velto/settings/shaders/glass.frag.qsb"
    }

    Rectangle {
        anchors.fill: parent
        visible: glass.blurSource === null
        radius: glass.radius
        color: Qt.rgba(1, 1, 1, 0.07)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.12)
    }
}
