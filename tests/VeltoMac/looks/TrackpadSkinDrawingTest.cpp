// The trackpad looks' geometry and pictures, drawn into images (no window needed).

#include "VeltoMac/looks/TrackpadSkinDrawing.h"

#include "VeltoMac/looks/HandFonts.h"
#include "VeltoMac/looks/TrackpadThemePreview.h"

#include <QPainter>
#include <cmath>
#include <gtest/gtest.h>
#include <set>

namespace velto::test {
namespace {

const QSizeF kCard(148, 111);

QImage card(TrackpadTheme theme, const QSizeF& size = kCard) {
    return TrackpadThemePreview{theme, 10, 0.7, "Drag to move"}.render(size);
}

std::set<QRgb> colours(const QImage& image) {
    std::set<QRgb> out;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            out.insert(image.pixel(x, y));
    return out;
}

TEST(SketchOutlineTest, SameSeedSameSheetAndWobbleStaysWithinItsBounds) {
    const QRectF pad(10, 10, 128, 91);
    const double jitter = 2.4 * 0.7, width = 3.2 * 0.7;
    const auto a = sketchOutline(pad, jitter, width, 0x3C6B);
    const auto b = sketchOutline(pad, jitter, width, 0x3C6B);
    EXPECT_EQ(a.fill, b.fill);
    ASSERT_EQ(a.strokes.size(), 4u);
    for (const auto& [path, w] : a.strokes) {
        EXPECT_GE(w, width * 0.84 - 1e-9);
        EXPECT_LE(w, width * 1.16 + 1e-9);
    }
    // The corners wander by at most the jitter on each axis.
    const std::array<QPointF, 4> corners{pad.topLeft(), pad.topRight(), pad.bottomRight(), pad.bottomLeft()};
    for (size_t i = 0; i < 4; ++i) {
        const QPointF start = a.strokes[i].first.elementAt(0);
        EXPECT_LE(std::abs(start.x() - corners[i].x()), jitter);
        EXPECT_LE(std::abs(start.y() - corners[i].y()), jitter);
    }
    // Another seed gives another sheet.
    EXPECT_NE(sketchOutline(pad, jitter, width, 0x9E77).fill, a.fill);
}

TEST(SketchOutlineTest, GeneratorDrawsSixteenBitsOfTheMmixState) {
    SketchRandom random(0x3C6B);
    const uint64_t afterSeed = 0x3C6BULL * 6364136223846793005ULL + 1442695040888963407ULL;
    EXPECT_EQ(random.state(), afterSeed);
    const uint64_t next = afterSeed * 6364136223846793005ULL + 1442695040888963407ULL;
    EXPECT_DOUBLE_EQ(random.next(), double((next >> 33) & 0xFFFF) / 65535.0);
}

TEST(CornerTicksTest, EachTickBowsIntoItsCorner) {
    const QRectF pad(0, 0, 100, 200);
    const auto ticks = cornerTicks(pad);
    ASSERT_EQ(ticks.size(), 4u);
    // m = 0.03 × 100 = 3: the top-left tick runs from (3.3, 0.45) to (0.45, 3.3).
    EXPECT_NEAR(ticks[0].elementAt(0).x, 3.3, 1e-9);
    EXPECT_NEAR(ticks[0].elementAt(0).y, 0.45, 1e-9);
    EXPECT_EQ(ticks[0].currentPosition(), QPointF(0.45, 3.3));
    // The bottom-right one mirrors it.
    EXPECT_EQ(ticks[2].currentPosition(), QPointF(100 - 0.45, 200 - 3.3));
}

TEST(TrailTest, SampleCurveRisesThenEndsBelowItsStart) {
    const auto points = trailSamplePoints(kCard);
    ASSERT_EQ(points.size(), 49u);
    EXPECT_NEAR(points.front().x(), 0.12 * 148, 1e-9);
    EXPECT_NEAR(points.front().y(), 0.66 * 111, 1e-9);
    const auto top =
        std::min_element(points.begin(), points.end(), [](QPointF a, QPointF b) { return a.y() < b.y(); });
    EXPECT_NEAR(top->y(), 0.32 * 111, 0.05);
    EXPECT_NEAR(double(top - points.begin()) / 48, 0.43, 0.02);
    EXPECT_NEAR(points.back().y() / 111, 0.81, 0.01);
}

TEST(TrailTest, SmoothingCutsOnlyLongSegments) {
    // At card size every segment is under 10 points: nothing is added.
    EXPECT_EQ(smoothTrail(trailSamplePoints(kCard)).size(), 49u);
    // Four times larger, segments are cut into pieces of about five points, at most six each.
    const auto large = smoothTrail(trailSamplePoints(kCard * 4));
    EXPECT_GT(large.size(), 49u);
    EXPECT_LE(large.size(), 1 + 48 * 6u);
    EXPECT_EQ(large.back(), trailSamplePoints(kCard * 4).back());
    // Fewer than three points are left alone.
    const std::vector<QPointF> two{{0, 0}, {100, 0}};
    EXPECT_EQ(smoothTrail(two), two);
}

TEST(TrailTest, RibbonTapersFromNothingToARoundedNose) {
    const auto points = trailSamplePoints(kCard);
    const double w = trailWidth(kCard.height());
    EXPECT_DOUBLE_EQ(w, 0.055 * 111);
    EXPECT_DOUBLE_EQ(trailWidth(50), 3.5);

    const QPainterPath ribbon = trailRibbon(points, w);
    // Tail: left and right edges meet at the first point.
    EXPECT_EQ(ribbon.elementAt(0), points.front());
    // Head: the ribbon reaches 1.34 head half-widths beyond the last point.
    const QPointF e =
        (points[48] - points[47]) / std::hypot((points[48] - points[47]).x(), (points[48] - points[47]).y());
    const QPointF nose = points[48] + e * (w * 0.5 * 0.78 * 1.34);
    const QRectF bounds = ribbon.boundingRect();
    EXPECT_NEAR(bounds.right(), nose.x(), 1.5);
    EXPECT_TRUE(trailRibbon({{0, 0}, {1, 1}}, w).isEmpty());
}

TEST(TrailTest, SparksSitAboveTheirPointsOnTheUnsmoothedCurve) {
    const auto points = trailSamplePoints(kCard);
    const std::array<size_t, 7> indices{16, 22, 26, 30, 34, 41, 44};
    ASSERT_EQ(trailSparks().size(), indices.size());
    for (size_t i = 0; i < indices.size(); ++i) {
        const auto& spark = trailSparks()[i];
        const QPointF centre = sparkCentre(points, spark, kCard);
        EXPECT_EQ(centre.x(), points[indices[i]].x());
        EXPECT_NEAR(centre.y(), points[indices[i]].y() - spark.lift * 111, 1e-9);
    }
}

TEST(SkinColourTest, ChannelsAndWhitening) {
    const QColor ember = skinColour(0xFFE0342B);
    EXPECT_EQ(ember.red(), 224);
    EXPECT_EQ(ember.green(), 52);
    EXPECT_EQ(ember.blue(), 43);
    EXPECT_EQ(mixTowardsWhite(ember, 0).rgb(), ember.rgb());
    EXPECT_EQ(mixTowardsWhite(ember, 1).rgb(), QColor(Qt::white).rgb());
    const QColor half = mixTowardsWhite(skinColour(0x8CF6FF), 0.55);
    EXPECT_GT(half.lightnessF(), skinColour(0x8CF6FF).lightnessF());
}

TEST(TrackpadThemePreviewTest, EveryLookDrawsItsOwnPicture) {
    std::vector<QImage> cards;
    for (auto theme : kAllTrackpadThemes) {
        cards.push_back(card(theme));
        EXPECT_GT(colours(cards.back()).size(), 3u) << rawValue(theme);
    }
    for (size_t i = 0; i < cards.size(); ++i)
        for (size_t j = i + 1; j < cards.size(); ++j)
            EXPECT_NE(cards[i], cards[j])
                << rawValue(kAllTrackpadThemes[i]) << " " << rawValue(kAllTrackpadThemes[j]);
}

TEST(TrackpadThemePreviewTest, SurfacesAsTheSkinsDescribeThem) {
    // Midnight: pure black around its hint.
    const QImage midnight = card(TrackpadTheme::midnight);
    EXPECT_EQ(midnight.pixel(3, 3), qRgb(0, 0, 0));
    EXPECT_EQ(midnight.pixel(144, 107), qRgb(0, 0, 0));
    // Sketch: paper at the edge, the pad inside, drawn identically twice.
    const QImage sketch = card(TrackpadTheme::sketch);
    EXPECT_EQ(sketch.pixel(2, 2), skinColour(0xF4F2EA).rgb());
    EXPECT_EQ(sketch, card(TrackpadTheme::sketch));
    // Majestic: a wash, darker at the top edge than at the bottom edge, the trail in between.
    const QImage majestic = card(TrackpadTheme::majestic);
    EXPECT_LT(QColor(majestic.pixel(2, 1)).lightness(), QColor(majestic.pixel(2, 109)).lightness());
    // The highest spark of Ember sits above the curve where Majestic, which has none, shows only the wash.
    const auto points = trailSamplePoints(kCard);
    const QPointF spark = sparkCentre(points, trailSparks()[3], kCard);
    const QImage ember = card(TrackpadTheme::ember);
    const QColor atSpark(ember.pixel(spark.toPoint()));
    EXPECT_GT(atSpark.lightness(), QColor(majestic.pixel(spark.toPoint())).lightness() + 40);
}

TEST(TrackpadThemePreviewTest, PadTooSmallLeavesPlainPaper) {
    QImage image(26, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const auto sketch = *skin(TrackpadTheme::sketch);
    paintTrackpadSurface(painter, QSizeF(26, 60), sketch, 10, 0.7);
    painter.end();
    EXPECT_EQ(colours(image), std::set<QRgb>{skinColour(0xF4F2EA).rgb()});
}

TEST(HandFontsTest, FirstInstalledHandThenRoundedThenSystem) {
    const std::vector<std::string> hands{"BradleyHandITCTT-Bold", "Noteworthy-Light", "MarkerFelt-Thin"};
    struct Case {
        std::set<QString> installed;
        QString family;
    };
    const std::vector<Case> cases{
        {{"DkgHandwriting", "Comic Neue", "Humor Sans", "Comfortaa"}, "DkgHandwriting"},
        {{"Comic Neue", "Humor Sans"}, "Comic Neue"},
        // A font installed under the hand's own name wins over a later stand-in.
        {{"Noteworthy-Light", "Humor Sans"}, "Noteworthy-Light"},
        {{"Comfortaa"}, "Comfortaa"},
    };
    for (const auto& c : cases) {
        const auto font = HandFonts::font(
            hands, 13, [&](const QString& family, const QString&) { return c.installed.count(family) > 0; });
        EXPECT_EQ(font.family(), c.family);
        EXPECT_EQ(font.pixelSize(), 13);
    }
    // No hands: the plain system font, even with a rounded one installed.
    const auto none = [](const QString& family, const QString&) { return family == "Comfortaa"; };
    EXPECT_NE(HandFonts::font({}, 13, none).family(), "Comfortaa");
    // Every hand has a Debian stand-in.
    for (const auto& hand : hands)
        EXPECT_TRUE(HandFonts::face(hand).has_value()) << hand;
}

} // namespace
} // namespace velto::test
