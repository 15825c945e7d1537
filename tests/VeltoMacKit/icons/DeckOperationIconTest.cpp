#include "VeltoMacKit/icons/DeckOperationIcon.h"

#include "VeltoMacKit/icons/DeckOperationIconCache.h"
#include "VeltoMacKit/icons/IconRenderer.h"
#include "VeltoMacKit/icons/SymbolIcons.h"

#include <QImage>
#include <QPainter>
#include <cmath>
#include <gtest/gtest.h>
#include <map>

namespace velto {
namespace {

using K = DeckOperation::Kind;

// Every kind in both states, drawn once for the whole suite.
const std::map<std::pair<K, bool>, QImage>& icons() {
    static const auto drawn = [] {
        std::map<std::pair<K, bool>, QImage> out;
        for (const K kind : allDeckOperationKinds())
            for (const bool lit : {false, true}) {
                const auto png = DeckOperationIcon::pngData(kind, lit);
                out[{kind, lit}] = QImage::fromData(png.data(), int(png.size()), "PNG")
                                       .convertToFormat(QImage::Format_ARGB32);
            }
        return out;
    }();
    return drawn;
}

const QImage& icon(K kind, bool lit) {
    return icons().at({kind, lit});
}

int maxChannelDifference(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

TEST(DeckOperationIconTest, EveryKindLitAndUnlitIsA256SquareKeyWithTransparentCorners) {
    for (const auto& [key, image] : icons()) {
        ASSERT_EQ(image.size(), QSize(256, 256)) << rawValue(key.first);
        for (const QPoint corner :
             {QPoint(0, 0), QPoint(255, 0), QPoint(0, 255), QPoint(255, 255), QPoint(14, 14)})
            EXPECT_EQ(qAlpha(image.pixel(corner)), 0)
                << rawValue(key.first) << " " << corner.x() << "," << corner.y();
        EXPECT_EQ(qAlpha(image.pixel(128, 20)), 255) << rawValue(key.first); // the key face is opaque
    }
}

TEST(DeckOperationIconTest, AnUnlitMuteKeyIsDimmerInGlowDiscAndRing) {
    const QImage& dim = icon(K::muteMicrophone, false);
    const QImage& lit = icon(K::muteMicrophone, true);
    // The tint is red: compare its channel at the glow (between ring and face edge), the disc (inside the
    // ring, below the symbol) and the ring itself.
    for (const QPoint probe : {QPoint(128, 26), QPoint(128, 192), QPoint(128, 51)})
        EXPECT_LT(qRed(dim.pixel(probe)) + 20, qRed(lit.pixel(probe))) << probe.x() << "," << probe.y();
    // The dim ring is blended toward grey: less red than lit, more blue.
    EXPECT_GT(qBlue(dim.pixel(128, 51)), qBlue(lit.pixel(128, 51)));
    // The symbol is white at full strength only when lit.
    int brightestDim = 0, brightestLit = 0;
    for (int y = 90; y < 166; ++y)
        for (int x = 90; x < 166; ++x) {
            brightestDim = std::max(brightestDim, qGray(dim.pixel(x, y)));
            brightestLit = std::max(brightestLit, qGray(lit.pixel(x, y)));
        }
    EXPECT_GE(brightestLit, 250);
    EXPECT_LT(brightestDim, 235);
    // The two mute kinds share a tint: away from the symbol they are the same drawing.
    EXPECT_EQ(icon(K::muteMicrophone, true).pixel(128, 51), icon(K::muteOutput, true).pixel(128, 51));
}

TEST(DeckOperationIconTest, ALaunchAppsKeyDiffersLitFromUnlitOnlyAroundTheRing) {
    const QImage& unlit = icon(K::launchApps, false);
    const QImage& lit = icon(K::launchApps, true);
    const double ring = 256 * 0.9 * 0.335;
    int nearRing = 0, elsewhere = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const double d = std::hypot(x + 0.5 - 128, y + 0.5 - 128);
            const int diff = maxChannelDifference(unlit.pixel(x, y), lit.pixel(x, y));
            // The ring's shadow reaches about three standard deviations of the wider blur.
            if (std::abs(d - ring) > 3.6 + 40) elsewhere = std::max(elsewhere, diff);
            if (std::abs(d - ring) < 3) nearRing = std::max(nearRing, diff);
        }
    EXPECT_LE(elsewhere, 1);
    EXPECT_GT(nearRing, 10);
}

TEST(DeckOperationIconTest, UnknownSymbolsDrawTheFallbackAndDrawingLeavesThePainterAsItWas) {
    const auto symbolImage = [](std::string_view symbol) {
        QImage image = IconRenderer::canvas(256);
        QPainter painter(&image);
        painter.setPen(QPen(Qt::red, 3));
        painter.translate(2, 3);
        DeckOperationIcon::drawSymbol(painter, symbol, false, QRectF(11.52, 11.52, 230.4, 230.4), 256);
        EXPECT_EQ(painter.pen(), QPen(Qt::red, 3));
        EXPECT_EQ(painter.transform(), QTransform::fromTranslate(2, 3));
        return image;
    };
    const QImage fallback = symbolImage(SymbolIcons::fallbackSymbol);
    EXPECT_EQ(symbolImage("no.such.symbol"), fallback);
    EXPECT_NE(symbolImage("lock.fill"), fallback);
    EXPECT_NE(fallback, IconRenderer::canvas(256)); // something was drawn

    // Every symbol a kind shows has an icon in the installed theme, so none falls back.
    for (const K kind : allDeckOperationKinds())
        for (const bool lit : {false, true}) {
            const auto name = SymbolIcons::iconName(symbol(kind, lit));
            ASSERT_TRUE(name) << symbol(kind, lit);
            EXPECT_TRUE(DeckOperationIcon::symbolTheme().find(*name, 88)) << *name;
        }
}

TEST(DeckOperationIconTest, TheCacheHandsOutTheSameBytes) {
    DeckOperationIconCache cache;
    const auto first = cache.pngData(K::lockScreen, false);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(cache.pngData(K::lockScreen, false), first);
    EXPECT_EQ(first, DeckOperationIcon::pngData(DeckOperation{K::lockScreen, "t", {"/x"}, "v"}, false));
}

} // namespace
} // namespace velto
