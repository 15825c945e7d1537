#version 440
// One pass of a separable Gaussian blur (nine taps folded into five linear reads) along `direction`, which
// is one texel times the spread.

layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 direction;
};

layout(binding = 1) uniform sampler2D source;

void main() {
    vec2 uv = qt_TexCoord0;
    vec4 c = texture(source, uv) * 0.2270270270;
    c += (texture(source, uv + direction * 1.3846153846) + texture(source, uv - direction * 1.3846153846))
         * 0.3162162162;
    c += (texture(source, uv + direction * 3.2307692308) + texture(source, uv - direction * 3.2307692308))
         * 0.0702702703;
    fragColor = c * qt_Opacity;
}
