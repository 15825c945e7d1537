#pragma once

// Draws the pairing artwork with QPainter: one frame of the choreography, the plain code card, or a whole
// view at a given moment. Everything is drawn in points into the 220-point square at the painter's origin;
// the painter's transform and the device's pixel ratio decide the resolution.

#include "VeltoMacUI/MagicPairingView.h"

#include <QImage>
#include <QPainter>

namespace velto {

class MagicPairingPainter {
public:
    // The view's content at `now`: the animated card, the plain card, or nothing.
    void paint(QPainter& painter, const MagicPairingView& view, MagicPairingView::Clock::time_point now);
    void paintStage(QPainter& painter, const MagicPairingStage& stage);
    // The white card with the code's image and no ring, for a code that has no artwork.
    static void paintStill(QPainter& painter, const GreyImage& image);

    // The same into a transparent image of 220 points at the given pixel ratio.
    QImage render(const MagicPairingView& view, MagicPairingView::Clock::time_point now,
                  qreal pixelRatio = 1);
    QImage renderStage(const MagicPairingStage& stage, qreal pixelRatio = 1);

private:
    void paintFrame(QPainter& painter, const MagicPairingFrame& frame, const GreyImage& qr);
    void paintRing(QPainter& painter, const MagicPairingFrame& frame);
    const QImage& ringMask(QSizeF size, qreal scale);

    MagicPairingFrame frame_; // reused from frame to frame
    // The blurred ring's coverage, which only the pixel scale changes; each frame colours it.
    QImage ringMask_;
    QSizeF ringMaskSize_;
    qreal ringMaskScale_ = 0;
};

} // namespace velto
