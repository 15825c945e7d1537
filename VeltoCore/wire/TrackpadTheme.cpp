#include "VeltoCore/wire/TrackpadTheme.h"

namespace velto {
namespace {

const std::vector<std::string>& handwriting() {
    static const std::vector<std::string> hands{"BradleyHandITCTT-Bold", "Noteworthy-Light",
                                                "MarkerFelt-Thin"};
    return hands;
}

} // namespace

std::string_view rawValue(TrackpadTheme theme) {
    switch (theme) {
    case TrackpadTheme::slate:
        return "slate";
    case TrackpadTheme::sketch:
        return "sketch";
    case TrackpadTheme::blush:
        return "blush";
    case TrackpadTheme::midnight:
        return "midnight";
    case TrackpadTheme::majestic:
        return "majestic";
    case TrackpadTheme::ember:
        return "ember";
    }
    return "slate";
}

std::optional<TrackpadTheme> trackpadThemeFromRaw(std::string_view raw) {
    for (TrackpadTheme t : kAllTrackpadThemes)
        if (rawValue(t) == raw) return t;
    return std::nullopt;
}

TrackpadTheme trackpadThemeNamed(std::optional<std::string_view> name) {
    if (!name) return TrackpadTheme::slate;
    return trackpadThemeFromRaw(*name).value_or(TrackpadTheme::slate);
}

std::string_view displayName(TrackpadTheme theme) {
    switch (theme) {
    case TrackpadTheme::slate:
        return "Slate";
    case TrackpadTheme::sketch:
        return "Sketch";
    case TrackpadTheme::blush:
        return "Blush";
    case TrackpadTheme::midnight:
        return "Midnight";
    case TrackpadTheme::majestic:
        return "Majestic";
    case TrackpadTheme::ember:
        return "Ember";
    }
    return "Slate";
}

std::string_view blurb(TrackpadTheme theme) {
    switch (theme) {
    case TrackpadTheme::slate:
        return "The system's grey, light or dark.";
    case TrackpadTheme::sketch:
        return "Ink on paper, drawn by hand.";
    case TrackpadTheme::blush:
        return "The same hand, in pink.";
    case TrackpadTheme::midnight:
        return "Pure black. On OLED the pixels are off.";
    case TrackpadTheme::majestic:
        return "A dark hall. Your finger leaves light.";
    case TrackpadTheme::ember:
        return "Banked coals. Your finger leaves fire.";
    }
    return {};
}

std::optional<TrackpadSkin> skin(TrackpadTheme theme) {
    switch (theme) {
    case TrackpadTheme::slate:
        return std::nullopt;
    case TrackpadTheme::sketch:
        return TrackpadSkin{TrackpadSurface::drawn({0xF4F2EA, 0xE7E7E9, 0xD8DAD7, 0xB5B4B9}), 0x14120F,
                            0xF4F2EA, handwriting(), std::nullopt};
    case TrackpadTheme::blush:
        return TrackpadSkin{TrackpadSurface::drawn({0xFCEFF2, 0xFAE0E8, 0xF6CFDC, 0xE8A6BD}), 0x5C2438,
                            0xFCEFF2, handwriting(), std::nullopt};
    case TrackpadTheme::midnight:
        return TrackpadSkin{TrackpadSurface::flat(0x000000), 0x44444A, 0x0B0B0D, {}, std::nullopt};
    case TrackpadTheme::majestic:
        return TrackpadSkin{TrackpadSurface::wash(0x0A0718, 0x150A2B),
                            0x8F82C4,
                            0x1A1233,
                            {},
                            TrailStyle{0x8CF6FF, 0x9B6BFF, 0xFF4FD8, 17.0, 0.58, 28.0, true, false}};
    case TrackpadTheme::ember:
        return TrackpadSkin{TrackpadSurface::wash(0x120604, 0x2E0F05),
                            0xC49578,
                            0x33150C,
                            {},
                            TrailStyle{0xFFF3B0, 0xFF8A3D, 0xE0342B, 17.0, 0.62, 30.0, true, true}};
    }
    return std::nullopt;
}

} // namespace velto
