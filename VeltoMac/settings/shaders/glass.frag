#version 440
// Frosted glass in a rounded rectangle: the blurred backdrop under it, lifted toward white (more at the
// top), a faint grain, a light rim that is brightest along the top edge, and a soft shadow below it in the
// margin around the glass.

layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 1) in vec2 windowUv;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 itemSize;
    float margin;
    float radius;
    float lift;
    float shadowStrength;
};

layout(binding = 1) uniform sampler2D backdrop;

float roundedBox(vec2 p, vec2 halfSize, float r) {
    vec2 q = abs(p) - halfSize + vec2(r);
    return length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - r;
}

float grain(vec2 p) {
    return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453);
}

void main() {
    vec2 pixel = qt_TexCoord0 * itemSize;
    vec2 glassSize = max(itemSize - vec2(2.0 * margin), vec2(1.0));
    vec2 p = pixel - itemSize * 0.5;
    float r = min(radius, 0.5 * min(glassSize.x, glassSize.y));

    float d = roundedBox(p, glassSize * 0.5, r);
    float inside = 1.0 - smoothstep(-0.6, 0.6, d);

    // Shadow: the same shape a little lower, fading out over the margin.
    float ds = roundedBox(p - vec2(0.0, 0.25 * margin), glassSize * 0.5, r);
    float shadow = shadowStrength * (1.0 - smoothstep(-0.25 * margin, margin, ds));

    float fromTop = clamp((pixel.y - margin) / glassSize.y, 0.0, 1.0);
    vec3 under = texture(backdrop, windowUv).rgb;
    // Frosting lifts the dark backdrop and keeps a little of its colour.
    vec3 glass = mix(under, vec3(0.92, 0.95, 1.0), lift * (1.15 - 0.45 * fromTop));
    glass += (grain(floor(pixel)) - 0.5) * 0.018;

    // The rim: a one-pixel edge of light, strongest at the top, and a faint inner glow just inside it.
    float edge = 1.0 - smoothstep(0.0, 1.3, abs(d + 0.8));
    float innerGlow = (1.0 - smoothstep(0.0, 10.0, -d)) * (1.0 - fromTop);
    glass = mix(glass, vec3(1.0), edge * mix(0.30, 0.08, fromTop) + innerGlow * 0.035);

    float outside = 1.0 - inside;
    fragColor = vec4(glass * inside, inside + shadow * outside) * qt_Opacity;
}
