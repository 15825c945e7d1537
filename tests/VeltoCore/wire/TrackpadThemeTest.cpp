#include "VeltoCore/wire/TrackpadTheme.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(TrackpadThemeTest, NamesTitlesAndBlurbs) {
    struct Case {
        TrackpadTheme theme;
        std::string_view name, title, blurb;
    };
    const Case cases[] = {
        {TrackpadTheme::slate, "slate", "Slate", "The system's grey, light or dark."},
        {TrackpadTheme::sketch, "sketch", "Sketch", "Ink on paper, drawn by hand."},
        {TrackpadTheme::blush, "blush", "Blush", "The same hand, in pink."},
        {TrackpadTheme::midnight, "midnight", "Midnight", "Pure black. On OLED the pixels are off."},
        {TrackpadTheme::majestic, "majestic", "Majestic", "A dark hall. Your finger leaves light."},
        {TrackpadTheme::ember, "ember", "Ember", "Banked coals. Your finger leaves fire."},
    };
    ASSERT_EQ(std::size(cases), kAllTrackpadThemes.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(kAllTrackpadThemes[i], c.theme);
        EXPECT_EQ(rawValue(c.theme), c.name);
        EXPECT_EQ(trackpadThemeFromRaw(c.name), c.theme);
        EXPECT_EQ(displayName(c.theme), c.title);
        EXPECT_EQ(blurb(c.theme), c.blurb);
    }
    EXPECT_EQ(kShippedTrackpadTheme, TrackpadTheme::slate);
}

TEST(TrackpadThemeTest, NamedFallsBackToSlate) {
    EXPECT_EQ(trackpadThemeNamed(std::nullopt), TrackpadTheme::slate);
    for (std::string_view name : {"", "Slate", "Ember", "neon", "ember "})
        EXPECT_EQ(trackpadThemeNamed(name), TrackpadTheme::slate) << name;
    EXPECT_EQ(trackpadThemeNamed("ember"), TrackpadTheme::ember);
    EXPECT_EQ(trackpadThemeFromRaw("Slate"), std::nullopt);
}

TEST(TrackpadThemeTest, Skins) {
    EXPECT_EQ(skin(TrackpadTheme::slate), std::nullopt);
    const std::vector<std::string> hands{"BradleyHandITCTT-Bold", "Noteworthy-Light", "MarkerFelt-Thin"};

    const auto sketch = skin(TrackpadTheme::sketch).value();
    EXPECT_EQ(sketch.surface, TrackpadSurface::drawn({0xF4F2EA, 0xE7E7E9, 0xD8DAD7, 0xB5B4B9}));
    EXPECT_EQ(sketch.ink, 0x14120Fu);
    EXPECT_EQ(sketch.chrome, 0xF4F2EAu);
    EXPECT_EQ(sketch.hands, hands);

    const auto blush = skin(TrackpadTheme::blush).value();
    EXPECT_EQ(blush.surface, TrackpadSurface::drawn({0xFCEFF2, 0xFAE0E8, 0xF6CFDC, 0xE8A6BD}));
    EXPECT_EQ(blush.ink, 0x5C2438u);
    EXPECT_EQ(blush.chrome, 0xFCEFF2u);
    EXPECT_EQ(blush.hands, sketch.hands);
    EXPECT_NE(blush, sketch);

    const auto midnight = skin(TrackpadTheme::midnight).value();
    EXPECT_EQ(midnight,
              (TrackpadSkin{TrackpadSurface::flat(0x000000), 0x44444A, 0x0B0B0D, {}, std::nullopt}));

    const auto majestic = skin(TrackpadTheme::majestic).value();
    EXPECT_EQ(majestic,
              (TrackpadSkin{TrackpadSurface::wash(0x0A0718, 0x150A2B),
                            0x8F82C4,
                            0x1A1233,
                            {},
                            TrailStyle{0x8CF6FF, 0x9B6BFF, 0xFF4FD8, 17.0, 0.58, 28.0, true, false}}));
    const auto ember = skin(TrackpadTheme::ember).value();
    EXPECT_EQ(ember, (TrackpadSkin{TrackpadSurface::wash(0x120604, 0x2E0F05),
                                   0xC49578,
                                   0x33150C,
                                   {},
                                   TrailStyle{0xFFF3B0, 0xFF8A3D, 0xE0342B, 17.0, 0.62, 30.0, true, true}}));

    for (auto t : kAllTrackpadThemes) {
        if (t == TrackpadTheme::slate) continue;
        const auto s = skin(t).value();
        const bool trails = t == TrackpadTheme::majestic || t == TrackpadTheme::ember;
        EXPECT_EQ(s.trail.has_value(), trails) << rawValue(t);
        if (s.trail) {
            EXPECT_TRUE(s.trail->landingRing);
            EXPECT_EQ(s.trail->sparks, t == TrackpadTheme::ember);
        }
    }
}

TEST(TrackpadThemeTest, SkinEqualityAndHashing) {
    auto a = skin(TrackpadTheme::sketch).value();
    auto b = a;
    EXPECT_EQ(std::hash<TrackpadSkin>{}(a), std::hash<TrackpadSkin>{}(b));
    std::swap(b.hands[0], b.hands[2]);
    EXPECT_NE(a, b);
    // Same colours in another surface case are a different surface.
    EXPECT_NE(TrackpadSurface::flat(0x0A0718), TrackpadSurface::wash(0x0A0718, 0x0A0718));
    auto t = skin(TrackpadTheme::ember).value();
    auto u = t;
    u.trail->widthPoints = 17.000001;
    EXPECT_NE(t, u);
    u.trail = std::nullopt;
    EXPECT_NE(t, u);
}

TEST(TrackpadThemeTest, ColourFractions) {
    EXPECT_EQ(fractions(0xE0342B), (ColourFractions{224 / 255.0, 52 / 255.0, 43 / 255.0}));
    EXPECT_EQ(fractions(0xFFFFFF), (ColourFractions{1, 1, 1}));
}

} // namespace
} // namespace velto
