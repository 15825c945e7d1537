/*
 * Renders the pairing card offscreen and judges it two ways: a QR reader must get the text back,
 * and single pixels must show the expected corner, plate, margin and ring. The first test goes
 * through a view and a clock time, the second paints a ready image with no animation, and the
 * third passes a stage time straight to the painter. Sample points are in card points, so one
 * coordinate serves every pixel ratio.
 */
#include "VeltoMac/artwork/MagicPairingPainter.h"

#include "VeltoMacUI/PairingQRImage.h"
#include "tests/VeltoMacUI/PairingCodes.h"
#include "tests/support/QrCodeReader.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Clock = MagicPairingView::Clock;

// A pixel at a point of the 220-point card, whatever the pixel ratio.
QColor pixelAt(const QImage& card, double x, double y) {
    const qreal r = card.devicePixelRatio();
    // Truncates to the pixel holding the point: (110, 3) at ratio 2 reads pixel (220, 6).
    return card.pixelColor(int(x * r), int(y * r));
}

TEST(MagicPairingPainterTest, FinishedCardReadsBackAsExactlyTheCode) {
    const QColor lightPanel(236, 236, 236), darkPanel(40, 40, 44);
    // The brightest ring of the pulse, a little later than the first settled frame.
    const auto brightestRing = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((M_PI / 2 + 2 * M_PI) / 1.3 / PairingChoreography::timeScale));
    struct Case {
        const char* name;
        std::string code;
        bool reduceMotion;
        Clock::duration shownFor;
        qreal pixelRatio;
        QColor background;
    };
    const Case cases[] = {
        {"reduce motion", std::string(testing::kPairingCode), true, 0s, 1, lightPanel},
        {"reduce motion, dark panel", std::string(testing::kPairingCode), true, 0s, 1, darkPanel},
        {"after the reveal, HiDPI", std::string(testing::kPairingCode), false, 2s, 2, lightPanel},
        {"ring at its brightest", std::string(testing::kPairingCode), false, brightestRing, 1.5, darkPanel},
        {"UTF-8 text", "Grüße-ÆØÅ-ñ-✓", true, 0s, 1, lightPanel},
        {"short code", std::string(testing::kShortCode), true, 0s, 1, lightPanel},
    };
    // One painter serves all the cases, with ratios going 1, 2, 1.5 and back to 1, so a card that
    // depended on an earlier render would show up here.
    MagicPairingPainter painter;
    for (const auto& c : cases) {
        // The same start goes to the view and to the render time, so the card's age is exactly
        // `shownFor` however slowly the test runs.
        const auto start = Clock::now();
        const MagicPairingView view(c.code, c.reduceMotion, start);
        const QImage card = painter.render(view, start + c.shownFor, c.pixelRatio);
        // Ratio 1.5 gives 330 pixels, ratio 2 gives 440.
        EXPECT_EQ(card.width(), int(std::ceil(220 * c.pixelRatio))) << c.name;
        // Comparing whole lists also fails on a second code or on none.
        EXPECT_EQ(test::readQrCodes(card, c.background), std::vector<std::string>{c.code}) << c.name;
    }
}

TEST(MagicPairingPainterTest, StillCardReadsBackWithoutARing) {
    const auto image = PairingQRImage::make(testing::kPairingCode, 196);
    ASSERT_TRUE(image);
    QImage card(220, 220, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the corner's alpha check below needs them clear.
    card.fill(Qt::transparent);
    {
        // The scope ends the painter before the image is read.
        QPainter p(&card);
        MagicPairingPainter::paintStill(p, *image);
    }
    EXPECT_EQ(test::readQrCodes(card, QColor(236, 236, 236)),
              std::vector<std::string>{std::string(testing::kPairingCode)});
    EXPECT_EQ(pixelAt(card, 1, 110), QColor(Qt::white)); // no ring on the edge
    EXPECT_EQ(pixelAt(card, 0, 0).alpha(), 0);           // outside the rounded corner
}

TEST(MagicPairingPainterTest, CardLayersAtTheStartAndAtTheEnd) {
    const auto art = PairingArtwork::make(testing::kPairingCode);
    ASSERT_TRUE(art);
    MagicPairingPainter painter;
    for (const qreal ratio : {1.0, 2.0}) {
        const QImage start = painter.renderStage({*art, 0}, ratio);
        EXPECT_EQ(pixelAt(start, 0.5, 0.5).alpha(), 0) << ratio; // the rounded corner is cut away
        // The dark plate near the edge, beyond the glow.
        const QColor plate = pixelAt(start, 110, 3);
        // In 8-bit steps this accepts red 6 to 10, which leaves room for rounding.
        EXPECT_NEAR(plate.redF(), 0.03, 0.01) << ratio;
        EXPECT_NEAR(plate.greenF(), 0.06, 0.01) << ratio;
        EXPECT_NEAR(plate.blueF(), 0.12, 0.01) << ratio;
        EXPECT_TRUE(test::readQrCodes(start, Qt::white).empty()) << ratio;

        const QImage settled = painter.renderStage({*art, 3.5}, ratio);
        EXPECT_EQ(pixelAt(settled, 6, 110), QColor(Qt::white)) << ratio; // the white margin
        // The ring, tinted blue on the white plate along the edge.
        const QColor ring = pixelAt(settled, 1, 110);
        // Bare white plate would have red 255 and equal blue, failing both checks.
        EXPECT_LT(ring.red(), 240) << ratio;
        EXPECT_GT(ring.blue(), ring.red() + 10) << ratio;
    }
}

} // namespace
} // namespace velto
