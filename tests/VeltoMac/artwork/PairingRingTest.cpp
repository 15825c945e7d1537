#include "VeltoMac/artwork/PairingRing.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

// The ring's pixel at a point of the 220-point card.
QColor at(const QImage& ring, double x, double y) {
    const qreal r = ring.devicePixelRatio();
    return ring.pixelColor(int(x * r), int(y * r));
}

TEST(PairingRingTest, GradientRunsClockwiseFromItsStartAngle) {
    // With the gradient starting at the right, the bottom edge (a quarter turn clockwise) is most of the way
    // from the first blue to the second, fully opaque; the top edge (three quarters) is near the faint stop.
    struct Case {
        double angle;
        QPointF strong; // a point on the edge where the gradient is opaque
        QPointF faint;  // where it is near its faint stop
    };
    const Case cases[] = {
        {0, {110, 219}, {110, 1}},
        {180, {110, 1}, {110, 219}},
        {90, {1, 110}, {219, 110}},
        {-90, {219, 110}, {1, 110}}, // the same as 270
    };
    for (const qreal ratio : {1.0, 2.0}) {
        const PairingRing ring(ratio);
        for (const auto& c : cases) {
            const QImage image = ring.image(c.angle, 1);
            const QColor strong = at(image, c.strong.x(), c.strong.y());
            const QColor faint = at(image, c.faint.x(), c.faint.y());
            EXPECT_GT(strong.alpha(), 2 * faint.alpha()) << c.angle << " at " << ratio;
            EXPECT_GT(strong.blue(), strong.red()) << c.angle << " at " << ratio;
        }
    }
}

TEST(PairingRingTest, OnlyTheEdgeIsCoveredAndOpacityScalesIt) {
    const PairingRing ring(1.5);
    EXPECT_EQ(ring.pixelSize(), QSize(330, 330));
    const QImage full = ring.image(0, 1);
    const QImage dim = ring.image(0, 0.3);
    EXPECT_EQ(full.devicePixelRatio(), 1.5);
    EXPECT_GT(at(full, 110, 219).alpha(), 100); // stroked inside the edge, 2 points wide
    EXPECT_EQ(at(full, 110, 110).alpha(), 0);
    EXPECT_EQ(at(full, 12, 110).alpha(), 0); // the blur reaches a few points, not the code
    EXPECT_NEAR(at(dim, 110, 219).alpha(), 0.3 * at(full, 110, 219).alpha(), 2);
}

TEST(PairingRingTest, RecolouringInPlaceEqualsAFreshRing) {
    // A frame rewrites only the ring's own pixels: what an image held from an earlier angle and opacity must
    // all be replaced.
    const PairingRing ring(1);
    QImage reused;
    ring.shade(reused, 10, 0.52);
    ring.shade(reused, 200, 0.3);
    EXPECT_EQ(reused, ring.image(200, 0.3));
    // An image of another size is made anew.
    QImage small(10, 10, QImage::Format_ARGB32_Premultiplied);
    ring.shade(small, 200, 0.3);
    EXPECT_EQ(small, ring.image(200, 0.3));
}

} // namespace
} // namespace velto
