#version 440
// The window's backdrop: a dark base lit by a few broad, soft glows in the settings blues (what the glass
// has to blur), under the tint gradient: the light accent at 30% in the top-left corner fading to nothing
// in the middle, and the deep accent at 30% in the bottom-right corner.

layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 size;
    vec4 base;
    vec4 accent;
    vec4 accentDeep;
};

float glow(vec2 pixel, vec2 centre, float reach) {
    vec2 d = (pixel - centre) / reach;
    return exp(-dot(d, d));
}

float grain(vec2 p) {
    return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453);
}

void main() {
    vec2 uv = qt_TexCoord0;
    vec2 pixel = uv * size;
    float reach = max(size.x, size.y);

    vec3 colour = base.rgb;
    colour += accentDeep.rgb * 0.30 * glow(pixel, vec2(0.20, 0.30) * size, 0.32 * reach);
    colour += accent.rgb * 0.16 * glow(pixel, vec2(0.80, 0.78) * size, 0.30 * reach);
    colour += vec3(0.52, 0.36, 1.0) * 0.14 * glow(pixel, vec2(0.62, 0.12) * size, 0.22 * reach);
    colour += accent.rgb * 0.10 * glow(pixel, vec2(0.38, 0.92) * size, 0.18 * reach);

    // The tint gradient along the diagonal, over what is drawn so far.
    float t = clamp((uv.x + uv.y) * 0.5, 0.0, 1.0);
    vec3 tint = t < 0.5 ? accent.rgb : accentDeep.rgb;
    float alpha = t < 0.5 ? 0.3 * (1.0 - 2.0 * t) : 0.3 * (2.0 * t - 1.0);
    colour = mix(colour, tint, alpha);

    // A whisper of noise keeps the broad gradients from banding.
    colour += (grain(floor(pixel)) - 0.5) / 255.0;
    fragColor = vec4(colour, 1.0) * qt_Opacity;
}
