#pragma once

// The looks the phone's trackpad surface can be drawn in. Stored and sent by name.

#include "VeltoCore/base/InputModel.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto {

// 0xRRGGBB, always opaque.
using RGBColour = uint32_t;

struct ColourFractions {
    double red = 0, green = 0, blue = 0;
    bool operator==(const ColourFractions&) const = default;
};
constexpr ColourFractions fractions(RGBColour colour) {
    return {((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, (colour & 0xFF) / 255.0};
}

struct SketchPalette {
    RGBColour paper = 0;
    RGBColour pad = 0;
    RGBColour sweepNear = 0;
    RGBColour sweepFar = 0;
    bool operator==(const SketchPalette&) const = default;
};

struct TrailStyle {
    RGBColour head = 0;
    RGBColour waist = 0;
    RGBColour tail = 0;
    double widthPoints = 0;
    double lifetimeSeconds = 0;
    double glowPoints = 0;
    bool landingRing = false;
    bool sparks = false;
    bool operator==(const TrailStyle&) const = default;
};

struct TrackpadSurface {
    struct Flat {
        RGBColour colour;
        bool operator==(const Flat&) const = default;
    };
    struct Drawn {
        SketchPalette palette;
        bool operator==(const Drawn&) const = default;
    };
    // A vertical gradient from top to bottom.
    struct Wash {
        RGBColour top;
        RGBColour bottom;
        bool operator==(const Wash&) const = default;
    };
    using Value = std::variant<Flat, Drawn, Wash>;

    Value value;

    static TrackpadSurface flat(RGBColour c) { return {Flat{c}}; }
    static TrackpadSurface drawn(SketchPalette p) { return {Drawn{p}}; }
    static TrackpadSurface wash(RGBColour top, RGBColour bottom) { return {Wash{top, bottom}}; }
    bool operator==(const TrackpadSurface&) const = default;
};

struct TrackpadSkin {
    TrackpadSurface surface;
    RGBColour ink = 0;
    RGBColour chrome = 0;
    // PostScript names in order of preference; empty means the plain system font.
    std::vector<std::string> hands;
    std::optional<TrailStyle> trail;
    bool operator==(const TrackpadSkin&) const = default;
};

enum class TrackpadTheme : uint8_t { slate, sketch, blush, midnight, majestic, ember };
inline constexpr std::array<TrackpadTheme, 6> kAllTrackpadThemes{
    TrackpadTheme::slate,    TrackpadTheme::sketch,   TrackpadTheme::blush,
    TrackpadTheme::midnight, TrackpadTheme::majestic, TrackpadTheme::ember};
inline constexpr TrackpadTheme kShippedTrackpadTheme = TrackpadTheme::slate;

// The case name: what is stored and sent; also the look's id.
std::string_view rawValue(TrackpadTheme theme);
std::optional<TrackpadTheme> trackpadThemeFromRaw(std::string_view raw);
// None or an unknown name gives slate.
TrackpadTheme trackpadThemeNamed(std::optional<std::string_view> name);

std::string_view displayName(TrackpadTheme theme);
std::string_view blurb(TrackpadTheme theme);
// None for slate, the platform's own grey.
std::optional<TrackpadSkin> skin(TrackpadTheme theme);

} // namespace velto

template <> struct std::hash<velto::SketchPalette> {
    std::size_t operator()(const velto::SketchPalette& p) const noexcept {
        std::size_t seed = std::hash<uint32_t>{}(p.paper);
        for (uint32_t c : {p.pad, p.sweepNear, p.sweepFar})
            velto::hashCombine(seed, std::hash<uint32_t>{}(c));
        return seed;
    }
};
template <> struct std::hash<velto::TrailStyle> {
    std::size_t operator()(const velto::TrailStyle& t) const noexcept {
        std::size_t seed = std::hash<uint32_t>{}(t.head);
        velto::hashCombine(seed, std::hash<uint32_t>{}(t.waist));
        velto::hashCombine(seed, std::hash<uint32_t>{}(t.tail));
        for (double d : {t.widthPoints, t.lifetimeSeconds, t.glowPoints})
            velto::hashCombine(seed, velto::hashDouble(d));
        velto::hashCombine(seed, std::hash<bool>{}(t.landingRing));
        velto::hashCombine(seed, std::hash<bool>{}(t.sparks));
        return seed;
    }
};
template <> struct std::hash<velto::TrackpadSurface> {
    std::size_t operator()(const velto::TrackpadSurface& s) const noexcept {
        using S = velto::TrackpadSurface;
        std::size_t seed = std::hash<std::size_t>{}(s.value.index());
        if (auto* f = std::get_if<S::Flat>(&s.value))
            velto::hashCombine(seed, std::hash<uint32_t>{}(f->colour));
        if (auto* d = std::get_if<S::Drawn>(&s.value))
            velto::hashCombine(seed, std::hash<velto::SketchPalette>{}(d->palette));
        if (auto* w = std::get_if<S::Wash>(&s.value)) {
            velto::hashCombine(seed, std::hash<uint32_t>{}(w->top));
            velto::hashCombine(seed, std::hash<uint32_t>{}(w->bottom));
        }
        return seed;
    }
};
template <> struct std::hash<velto::TrackpadSkin> {
    std::size_t operator()(const velto::TrackpadSkin& s) const noexcept {
        std::size_t seed = std::hash<velto::TrackpadSurface>{}(s.surface);
        velto::hashCombine(seed, std::hash<uint32_t>{}(s.ink));
        velto::hashCombine(seed, std::hash<uint32_t>{}(s.chrome));
        velto::hashCombine(seed, s.hands.size());
        for (const auto& h : s.hands)
            velto::hashCombine(seed, std::hash<std::string>{}(h));
        velto::hashCombine(seed, s.trail ? std::hash<velto::TrailStyle>{}(*s.trail) : 0);
        return seed;
    }
};
