#pragma once

// Draws the pairing artwork with QPainter: one frame of the choreography, the plain code card, or a whole
// view at a given moment. Everything is drawn in points into the 220-point square at the painter's origin;
// the painter's transform and the device's pixel ratio decide the resolution.
//
// The card is made of layers, bottom to top: the white plate, the dark plate, the code, the motes (stars,
// glow and particles, only while the reveal plays) and the ring. The plates and the code never change, so
// a view on screen keeps them as images (plateLayer, codeLayer) and draws only the motes and the ring anew.

#include "VeltoMac/artwork/PairingRing.h"
#include "VeltoMacUI/MagicPairingView.h"

#include <QImage>
#include <QPainter>
#include <optional>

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

    // ---- The layers, each a transparent image of the 220-point card at `pixelRatio`
    // The card's rounded square filled with `colour`.
    static QImage plateLayer(const Rgba& colour, qreal pixelRatio);
    // The code's image, 196 points square and centred, every module sharp.
    static QImage codeLayer(const GreyImage& image, qreal pixelRatio);
    // What moves while the reveal plays: the stars (cut to the card), the glow and the particles, drawn over
    // `image` (a card at its own pixel ratio).
    void paintMotes(QImage& image, const MagicPairingFrame& frame);
    // The ring of the frame, for cards drawn at `pixelRatio`; it stays valid until the next call.
    const PairingRing& ring(qreal pixelRatio);

private:
    void paintFrame(QPainter& painter, const MagicPairingFrame& frame, const GreyImage& qr);
    // The glow at full strength (its centre colour opaque), for drawing at the frame's opacity.
    const QImage& glowImage(const MagicPairingFrame::Glow& glow, qreal pixelRatio);

    MagicPairingFrame frame_; // reused from frame to frame
    QImage motes_;
    std::optional<PairingRing> ring_;
    QImage ringImage_;
    QImage glow_;
    MagicPairingFrame::Glow glowShape_;
};

} // namespace velto
