// When the glass runs, the shader's eight arguments and the glass key's drawn geometry.

#include "VeltoMac/looks/GlassCap.h"

#include "VeltoMac/looks/AppearancePaneModel.h"
#include "VeltoMac/looks/GesturesPaneModel.h"
#include "VeltoMac/looks/GlassKeyPainter.h"
#include "VeltoMac/looks/SampleIcons.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace velto::test {
namespace {

DeckAppearanceMessage light(float refraction, float specular, float edgeLight) {
    return {refraction, 0.61f, specular, 0.05f, edgeLight, false};
}

TEST(GlassCapTest, GlassRunsOnlyWithLightAndWithoutNoGlass) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        DeckAppearanceMessage appearance;
        bool noGlass;
        bool on;
    };
    const std::vector<Case> cases{
        {light(0.01f, 0, 0), false, false},
        {light(0.011f, 0, 0), false, true},
        {light(0, 0.02f, 0), false, true},
        {light(0, 0, 0.02f), false, true},
        {light(0.01f, 0.01f, 0.01f), false, false},
        // Bevel and aberration alone never turn it on.
        {{0, 1, 0, 0.34f, 0, true}, false, false},
        {light(nan, nan, nan), false, false},
        {DeckAppearanceMessage::shipped(), true, false},
        {DeckAppearanceMessage::shipped(), false, true},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(GlassCap::arguments(cases[i].appearance, 75.6, 75.6, 9.66, cases[i].noGlass).has_value(),
                  cases[i].on)
            << "case " << i;
}

TEST(GlassCapTest, ArgumentsForAKeyAndATallColumn) {
    // A key of width 84: the cap is 75.6 square with corners of 9.66.
    const auto key = *GlassCap::arguments(DeckAppearanceMessage::shipped(), 75.6, 75.6, 9.66, false);
    const float m = 75.6f;
    EXPECT_FLOAT_EQ(key.width, 75.6f);
    EXPECT_FLOAT_EQ(key.cornerRadius, 9.66f);
    EXPECT_FLOAT_EQ(key.bevelWidth, 0.05f * m);
    EXPECT_FLOAT_EQ(key.refractionOffset, 7.5f * m / 68.0f);
    EXPECT_FLOAT_EQ(key.aberration, 0.61f);
    EXPECT_FLOAT_EQ(key.lightX, 0.3f);
    EXPECT_FLOAT_EQ(key.lightY, 0.16f);
    EXPECT_FLOAT_EQ(key.specular, 0.85f);
    EXPECT_FLOAT_EQ(key.edgeLight, 0.11f);
    EXPECT_DOUBLE_EQ(key.maxSampleOffset, double(key.refractionOffset * 1.61f) + 2.0);

    // A column narrower than tall measures by its width; a bevel under a point is one point.
    const auto column = *GlassCap::arguments({7.5f, 0, 0, 0, 0, false}, 30, 150, 13.5, false);
    EXPECT_FLOAT_EQ(column.refractionOffset, 7.5f * 30.0f / 68.0f);
    EXPECT_FLOAT_EQ(column.bevelWidth, 1.0f);

    // No refraction: the shader samples no further than two points.
    const auto flat = *GlassCap::arguments({0, 0.5f, 0.85f, 0.05f, 0, false}, 75.6, 75.6, 9.66, false);
    EXPECT_FLOAT_EQ(flat.refractionOffset, 0);
    EXPECT_DOUBLE_EQ(flat.maxSampleOffset, 2.0);
}

TEST(GlassCapTest, NoGlassIsAnExactArgumentAnywhere) {
    EXPECT_TRUE(GlassCap::asksNoGlass({"velto-mac", "--no-glass"}));
    EXPECT_TRUE(GlassCap::asksNoGlass({"velto-mac", "--no-glass", "--open-settings", "appearance"}));
    EXPECT_FALSE(GlassCap::asksNoGlass({"velto-mac", "--no-glass=1", "--No-Glass", "no-glass"}));
    EXPECT_FALSE(GlassCap::asksNoGlass({}));
}

TEST(GlassCapTest, AppearanceTravelsThroughQmlWhole) {
    const DeckAppearanceMessage a{12.25f, 0.3f, 1.8f, 0.34f, 0.5f, true};
    EXPECT_EQ(GlassCap::fromMap(GlassCap::toMap(a)), a);
}

TEST(GlassKeyPainterTest, ContinuousCornersKeepTheRectangle) {
    const QRectF cap(0, 0, 93.6, 93.6);
    const auto path = GlassKeyPainter::continuousRect(cap, 0.115 * 104);
    EXPECT_NEAR(path.boundingRect().width(), 93.6, 1e-6);
    EXPECT_TRUE(path.contains(QPointF(46.8, 46.8)));
    // The corner itself is cut away, more than a circular corner of the same radius would.
    EXPECT_FALSE(path.contains(QPointF(1.5, 1.5)));
    // A radius too large for the shape falls back to a circular one (the slider column's 0.45 × width).
    const auto column = GlassKeyPainter::continuousRect(QRectF(0, 0, 30, 150), 13.5);
    EXPECT_NEAR(column.boundingRect().height(), 150, 1e-6);
    EXPECT_TRUE(column.contains(QPointF(15, 2)));
}

TEST(PaneTextsTest, ValuesPrintInTheirRowsFormats) {
    const auto refraction = AppearancePaneModel::sliderTable()[0];
    const std::vector<std::pair<float, const char*>> refractions{{7.5f, "7.5 pt"},  {15, "15 pt"},
                                                                 {12.75f, "13 pt"}, {0, "0 pt"},
                                                                 {12.25f, "12 pt"}, {0.25f, "0.25 pt"}};
    for (const auto& [value, text] : refractions)
        EXPECT_EQ(AppearancePaneModel::text(refraction, double(value)), text);
    EXPECT_EQ(AppearancePaneModel::text(AppearancePaneModel::sliderTable()[3], double(0.05f)), "0.05");

    const auto rows = GesturesPaneModel::table();
    EXPECT_EQ(GesturesPaneModel::text(rows[3], double(1.25f)), "1.25");
    EXPECT_EQ(GesturesPaneModel::text(rows[5], double(22.0f)), "22");
    EXPECT_EQ(GesturesPaneModel::text(rows[4], double(0.17f)), "0.17");
}

TEST(PaneTextsTest, ShippedColumnIsThePhonesShippedTuning) {
    const auto shipped = GesturesPaneModel::shippedTuning();
    for (const auto& row : GesturesPaneModel::table())
        EXPECT_FLOAT_EQ(shipped.*row.field, float(row.shipped)) << row.label;
}

TEST(PaneTextsTest, PresetsMatchOnAllSixFields) {
    EXPECT_EQ(AppearancePaneModel::presetMatching(DeckAppearanceMessage::shipped()), 0);
    EXPECT_EQ(AppearancePaneModel::presetMatching({4.0f, 0.2f, 0.5f, 0.05f, 0.08f, false}), 1);
    EXPECT_EQ(AppearancePaneModel::presetMatching({0, 0, 0, 0.05f, 0, false}), 2);
    // Off keeps its bevel: a zero bevel is no preset; nor is a preset with the press burst on.
    EXPECT_EQ(AppearancePaneModel::presetMatching({0, 0, 0, 0, 0, false}), -1);
    auto burst = DeckAppearanceMessage::shipped();
    burst.pressBurst = true;
    EXPECT_EQ(AppearancePaneModel::presetMatching(burst), -1);
}

TEST(SampleIconsTest, InstalledAppsInOrderElseTheApplicationIcon) {
    auto solid = [](QColor colour) {
        QImage image(8, 8, QImage::Format_ARGB32_Premultiplied);
        image.fill(colour);
        return image;
    };
    const QImage fallback = solid(Qt::gray);
    // Mail is missing: browser and terminal, in that order.
    const auto some = SampleIcons::build(
        [&](std::string_view id) -> std::optional<QImage> {
            if (id == "com.apple.Safari") return solid(Qt::blue);
            if (id == "com.apple.Terminal") return solid(Qt::green);
            return std::nullopt;
        },
        fallback);
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].pixel(0, 0), QColor(Qt::blue).rgb());
    EXPECT_EQ(some[1].pixel(0, 0), QColor(Qt::green).rgb());
    // None installed (or only unreadable ones): one key with the application icon.
    const auto none =
        SampleIcons::build([](std::string_view) { return std::optional<QImage>(QImage()); }, fallback);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], fallback);
}

} // namespace
} // namespace velto::test
