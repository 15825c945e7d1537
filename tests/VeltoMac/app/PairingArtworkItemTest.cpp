#include "VeltoMac/app/PairingArtworkItem.h"

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMacUI/PairingCodes.h"

#include <QPainter>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace velto {
namespace {

const QColor kBackground(40, 40, 44);
constexpr QPointF kAt(10, 10);

// The artwork in a window of its own, 10 points in from the corner.
struct ArtworkWindow {
    ArtworkWindow() {
        window.setColor(kBackground);
        window.resize(240, 240);
        item = new PairingArtworkItem(window.contentItem());
        item->setPosition(kAt);
        item->setSize({220, 220});
    }
    void show() {
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // The card as the painter draws it whole at the moment the item last showed, on the window's colour.
    QImage reference() {
        QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(kBackground);
        QPainter p(&image);
        p.translate(kAt);
        painter.paintStage(p, {*item->view()->artwork(), item->shownElapsed()});
        return image;
    }

    QQuickWindow window;
    PairingArtworkItem* item; // owned by the window's content
    MagicPairingPainter painter;
};

int largestDifference(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int largest = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))});
        }
    return largest;
}

TEST(PairingArtworkItemTest, LayersShowTheWholeCardAtEachStage) {
    VELTO_REQUIRE_DISPLAY();
    // The plates and the code are kept images under their own opacities, the motes and the ring are drawn
    // anew: on screen they must add up to the card drawn whole at the same moment.
    ArtworkWindow w;
    w.item->setCode(QString::fromLatin1(testing::kPairingCode));
    w.show();
    struct Step {
        const char* name;
        double from; // waits until the card shows at least this choreography time
    };
    for (const Step& s :
         {Step{"sphere", 0}, Step{"reveal: everything at once", 2.85}, Step{"settled", 3.6}}) {
        ASSERT_TRUE(test::spinUntil([&] { return w.item->shownElapsed() >= s.from; })) << s.name;
        const QImage shown = w.window.grabWindow();
        ASSERT_EQ(shown.size(), QSize(240, 240)) << s.name;
        test::saveScreenshot(shown, QString("pairing-artwork-") + QString(s.name).section(':', 0, 0));
        const QImage reference = w.reference();
        EXPECT_LE(largestDifference(shown, reference), 4) << s.name << " at " << w.item->shownElapsed();
        test::saveScreenshot(reference, QString("pairing-artwork-ref-") + QString(s.name).section(':', 0, 0));
    }
}

TEST(PairingArtworkItemTest, FramesOnlyWhileShownAndNoFasterThanTheDisplay) {
    VELTO_REQUIRE_DISPLAY();
    ArtworkWindow w;
    w.show();
    EXPECT_EQ(w.item->frameInterval(), 0); // no code, nothing to animate
    // The reveal starts with the code: no more frames than the display shows.
    w.item->setCode(QString::fromLatin1(testing::kPairingCode));
    const qreal refresh = w.window.screen()->refreshRate() > 1 ? w.window.screen()->refreshRate() : 60;
    const int reveal = w.item->frameInterval();
    EXPECT_GT(reveal, 0);
    EXPECT_LT(reveal, 50);
    EXPECT_GE(reveal * refresh, 1000);

    // Off screen, the card asks for nothing; back on screen it carries on.
    w.item->setVisible(false);
    EXPECT_EQ(w.item->frameInterval(), 0);
    w.item->setVisible(true);
    EXPECT_EQ(w.item->frameInterval(), reveal);
    w.window.hide();
    EXPECT_TRUE(test::spinUntil([&] { return w.item->frameInterval() == 0; }));
    w.show();
    EXPECT_TRUE(test::spinUntil([&] { return w.item->frameInterval() > 0; }));

    // Once settled only the ring turns, at its slow pace.
    EXPECT_TRUE(test::spinUntil([&] { return w.item->shownElapsed() >= PairingChoreography::settledAt; }));
    EXPECT_TRUE(test::spinUntil([&] { return w.item->frameInterval() == 1000 / 10; }));

    // Less motion: the finished card and no frames at all.
    w.item->setReduceMotion(true);
    EXPECT_EQ(w.item->frameInterval(), 0);
    w.item->setReduceMotion(false);
    EXPECT_EQ(w.item->frameInterval(), 1000 / 10);
    w.item->setCode({});
    EXPECT_EQ(w.item->frameInterval(), 0);
}

TEST(PairingArtworkItemTest, ALargeWindowRasterisedOnTheCpuGetsFewerFrames) {
    VELTO_REQUIRE_DISPLAY();
    // The size of the settings window: each frame there redraws about 830,000 pixels on the CPU.
    ArtworkWindow w;
    w.window.resize(1040, 800);
    w.item->setCode(QString::fromLatin1(testing::kPairingCode));
    w.show();
    ASSERT_TRUE(test::spinUntil([&] { return w.item->shownElapsed() > 0; }));
    if (!w.item->rasterisedOnCpu()) GTEST_SKIP() << "this display rasterises on a GPU";
    const qreal ratio = w.window.effectiveDevicePixelRatio();
    const double pixels = 1040.0 * 800.0 * ratio * ratio;
    const auto intervalFor = [&](double pixelsPerSecond) {
        const double rate = std::max(PairingArtworkItem::cpuFloorFramesPerSecond, pixelsPerSecond / pixels);
        return int(std::ceil(1000 / rate));
    };
    const int reveal = intervalFor(PairingArtworkItem::cpuRevealPixelsPerSecond);
    EXPECT_GT(reveal, 50); // fewer than 20 frames a second, where the small window got the display's rate
    EXPECT_TRUE(test::spinUntil([&] { return w.item->frameInterval() == reveal; }))
        << w.item->frameInterval();
    EXPECT_TRUE(test::spinUntil([&] { return w.item->shownElapsed() >= PairingChoreography::settledAt; }));
    EXPECT_TRUE(test::spinUntil([&] {
        return w.item->frameInterval() == intervalFor(PairingArtworkItem::cpuSettledPixelsPerSecond);
    })) << w.item->frameInterval();
}

} // namespace
} // namespace velto
