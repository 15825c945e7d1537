#pragma once

// The pairing card's ring: a blurred line stroked inside the card's edge, coloured by an angular gradient
// that turns. Its shape never changes, so which pixels it covers and how much is worked out once per pixel
// ratio; a frame then only recolours those pixels for the gradient's angle and the ring's opacity, instead
// of drawing, blurring and tinting the whole card.

#include <QImage>
#include <cstdint>
#include <vector>

namespace velto {

class PairingRing {
public:
    // For a 220-point card drawn at `pixelRatio` device pixels per point.
    explicit PairingRing(qreal pixelRatio);

    qreal pixelRatio() const { return ratio_; }
    // The card's size in device pixels.
    QSize pixelSize() const { return size_; }

    // Writes the ring with its gradient starting `angle` degrees clockwise from the right, at `opacity`,
    // into `image` (premultiplied ARGB of pixelSize()); only the pixels the ring covers are written, so an
    // image that held the ring before keeps it exactly where it is written again.
    void shade(QImage& image, double angle, double opacity) const;
    // The same into a new transparent image at this pixel ratio.
    QImage image(double angle, double opacity) const;

private:
    struct Pixel {
        uint32_t offset; // index into the image's pixels, row by row
        uint16_t
            turn; // the pixel's direction from the centre: a full turn is 65536, clockwise from the right
        uint8_t coverage; // how much of the blurred line falls on it
    };

    qreal ratio_;
    QSize size_;
    std::vector<Pixel> pixels_;
};

} // namespace velto
