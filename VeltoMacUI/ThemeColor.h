#pragma once

// sRGB colours of the application's own drawing, as plain values.

namespace velto {

struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;

    constexpr Rgba withOpacity(double o) const { return {red, green, blue, o}; }
    constexpr bool operator==(const Rgba&) const = default;
};

// The blues of the application's theme: full blue, the given red and green, opaque.
constexpr Rgba blueThemeColor(double red, double green) {
    return {red, green, 1.0, 1.0};
}

} // namespace velto
