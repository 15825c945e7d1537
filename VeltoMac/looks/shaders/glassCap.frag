#version 440

// glassCap: a rounded slab of glass laid over a key's cap or a slider column. The rim refracts what lies
// under it towards the middle, splitting its colours a little, catches a studio light at its rim and carries
// a thin bright line at its very edge. The flat middle passes the content through untouched.
//
// The source texture holds the content with a margin of the maximum sample offset on every side, so samples
// that the rim pulls from beyond the edge find the content's own transparent surround.

layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 size;              // 1: the content's size in points
    float cornerRadius;     // 2
    float bevelWidth;       // 3: how far in the rim curves
    float refractionOffset; // 4: how far the rim bends what is under it
    float aberration;       // 5: the colour split at the rim
    vec2 lightPosition;     // 6: the studio light, as fractions of the size
    float specular;         // 7: the rim's highlight
    float edgeLight;        // 8: the line at the very edge
};

layout(binding = 1) uniform sampler2D source;

// The same margin the layer was rendered with.
float sampleMargin() {
    return refractionOffset * (aberration + 1.0) + 2.0;
}

vec4 sampleAt(vec2 p) {
    float margin = sampleMargin();
    return texture(source, (p + vec2(margin)) / (size + vec2(2.0 * margin)));
}

// Signed distance to the rounded rectangle (negative inside) and its outward normal.
float roundedDistance(vec2 p, out vec2 normal) {
    vec2 half_ = size * 0.5;
    float r = min(cornerRadius, min(half_.x, half_.y));
    vec2 q = abs(p - half_) - (half_ - vec2(r));
    vec2 outside = max(q, vec2(0.0));
    float d = length(outside) + min(max(q.x, q.y), 0.0) - r;
    vec2 g = length(outside) > 0.0 ? outside / length(outside)
                                   : (q.x > q.y ? vec2(1.0, 0.0) : vec2(0.0, 1.0));
    normal = g * sign(p - half_ + vec2(1e-6));
    return d;
}

void main() {
    vec2 p = qt_TexCoord0 * size;
    vec2 n;
    float depth = -roundedDistance(p, n); // points inside the edge
    vec4 base = sampleAt(p);

    // 0 on the flat middle, rising to 1 at the edge along a quarter circle, like a polished bevel.
    float t = clamp(1.0 - depth / max(bevelWidth, 1.0), 0.0, 1.0);
    float slope = t * t;
    vec2 bend = -n * refractionOffset * slope;

    vec4 colour = base;
    if (refractionOffset > 0.0 && t > 0.0) {
        // Each channel bends a little differently: red furthest, blue least.
        vec4 r = sampleAt(p + bend * (1.0 + aberration));
        vec4 g = sampleAt(p + bend);
        vec4 b = sampleAt(p + bend * (1.0 - 0.5 * aberration));
        colour = vec4(r.r, g.g, b.b, g.a);
        // Keep the content's own coverage: the glass bends light, it does not change the shape.
        colour *= base.a / max(colour.a, 1e-4);
    }

    // The light sits above the top-leading part of the face; the rim facing it catches it brightly, the far
    // rim catches a softer reflection.
    vec2 toLight = normalize(lightPosition * size - p + vec2(1e-4));
    float facing = dot(n, toLight);
    float catchLight = pow(max(facing, 0.0), 2.0) + 0.35 * pow(max(-facing, 0.0), 3.0);
    // The catch fades inwards over a little more than the bevel, so a narrow bevel still reads as a rim.
    float band = 1.0 - smoothstep(0.0, 2.0 * max(bevelWidth, 1.0) + 1.0, depth);
    float shine = specular * 0.7 * catchLight * band * band;

    // A line about a point wide at the very edge, whatever lies behind it.
    float line = edgeLight * 2.0 * (1.0 - smoothstep(0.0, 1.3, depth));

    vec3 light = vec3(shine + line) * base.a;
    fragColor = vec4(colour.rgb + light, colour.a) * qt_Opacity;
}
