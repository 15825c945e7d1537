#version 440
// Glass: besides the item's own coordinates, where each vertex lands in the window, so the fragment shader
// can read the blurred backdrop right under it however the item is placed or animated.

layout(location = 0) in vec4 qt_Vertex;
layout(location = 1) in vec2 qt_MultiTexCoord0;

layout(location = 0) out vec2 qt_TexCoord0;
layout(location = 1) out vec2 windowUv;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 itemSize;
    float margin;
    float radius;
    float lift;
    float shadowStrength;
};

out gl_PerVertex { vec4 gl_Position; };

void main() {
    qt_TexCoord0 = qt_MultiTexCoord0;
    gl_Position = qt_Matrix * qt_Vertex;
    // Clip space has y up on every backend; the backdrop texture has v = 0 at the window's top.
    vec2 ndc = gl_Position.xy / gl_Position.w;
    windowUv = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
}
