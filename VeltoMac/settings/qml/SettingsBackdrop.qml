import QtQuick
import Velto.Settings

// The window's backdrop and its frosted copy. The backdrop is drawn by a shader (dark base, soft glows, the
// tint gradient); `blurred` is a blurred rendering of it at a quarter of the size, which every glass
// surface samples under itself. Without shaders (the software renderer) plain gradients stand in and
// `blurred` is null, and glass falls back to a tinted fill.
Item {
    id: backdrop
    readonly property bool shaders: GraphicsInfo.api !== GraphicsInfo.Software
    readonly property Item blurred: shaders ? blurredTexture : null
    // How far each blur pass reaches, in quarter-size texels.
    property real spread: 2.2

    ShaderEffect {
        id: surface
        anchors.fill: parent
        visible: backdrop.shaders
        // Drawn once into a texture and shown from it: nothing in it moves, and a frame of something else
        // (the pairing card's ring) must not run this shader over the whole window again.
        layer.enabled: true
        property size size: Qt.size(width, height)
        property color base: SettingsTheme.windowBase
        property color accent: SettingsTheme.settingsAccent
        property color accentDeep: SettingsTheme.settingsAccentDeep
        fragmentShader: "qrc:/velto/settings/shaders/backdrop.frag.qsb"
    }

    Rectangle {
        anchors.fill: parent
        visible: !backdrop.shaders
        color: SettingsTheme.windowBase
        Rectangle {
            anchors.fill: parent
            gradient: Gradient {
                orientation: Gradient.Vertical
                GradientStop { position: 0; color: Qt.rgba(0.349, 0.82, 1.0, 0.22) }
                GradientStop { position: 0.5; color: "transparent" }
                GradientStop { position: 1; color: Qt.rgba(0.451, 0.58, 1.0, 0.22) }
            }
        }
    }

    // Blur: downsample, then a horizontal and a vertical pass, each kept as a texture and hidden.
    readonly property size blurSize: Qt.size(Math.max(8, Math.ceil(width / 4)), Math.max(8, Math.ceil(height / 4)))

    ShaderEffectSource {
        id: downsampled
        sourceItem: backdrop.shaders ? surface : null
        textureSize: backdrop.blurSize
        visible: false
        smooth: true
    }
    ShaderEffect {
        id: horizontal
        width: backdrop.blurSize.width
        height: backdrop.blurSize.height
        property var source: downsampled
        property vector2d direction: Qt.vector2d(backdrop.spread / width, 0)
        fragmentShader: "qrc:/velto/settings/shaders/blur.frag.qsb"
    }
    ShaderEffectSource {
        id: horizontalTexture
        sourceItem: backdrop.shaders ? horizontal : null
        hideSource: true
        visible: false
        smooth: true
    }
    ShaderEffect {
        id: vertical
        width: backdrop.blurSize.width
        height: backdrop.blurSize.height
        property var source: horizontalTexture
        property vector2d direction: Qt.vector2d(0, backdrop.spread / height)
        fragmentShader: "qrc:/velto/settings/shaders/blur.frag.qsb"
    }
    ShaderEffectSource {
        id: blurredTexture
        sourceItem: backdrop.shaders ? vertical : null
        hideSource: true
        visible: false
        smooth: true
    }

    // Dragging the backdrop moves the window; controls above it keep their presses. The move starts only once
    // the pointer has travelled with the button still down: a window manager asked to move on a press that
    // is already over (a tap) would keep the window on the pointer with no button held.
    MouseArea {
        property point pressedAt
        property bool moving: false
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: (event) => {
            pressedAt = Qt.point(event.x, event.y)
            moving = false
        }
        onPositionChanged: (event) => {
            if (moving || !pressed || !(event.buttons & Qt.LeftButton))
                return
            const threshold = Qt.styleHints.startDragDistance
            if (Math.abs(event.x - pressedAt.x) < threshold && Math.abs(event.y - pressedAt.y) < threshold)
                return
            moving = true
            if (backdrop.Window.window)
                backdrop.Window.window.startSystemMove()
        }
        onReleased: moving = false
        onCanceled: moving = false
    }
}
