/*
 * Works out once, in the constructor, which device pixels a blurred outline of the card covers,
 * and afterwards just recolours them. The constructor strokes the outline into a temporary mask,
 * blurs it and keeps the index, direction and coverage of the covered pixels in pixels_. shade()
 * then builds a table of gradient colours at the wanted opacity and looks the kept pixels up by
 * their direction relative to the start angle.
 */
#include "VeltoMac/artwork/PairingRing.h"

#include "VeltoMac/artwork/ContinuousCorners.h"
#include "VeltoMacUI/MagicPairingStage.h"

#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace velto {

namespace {

// Steps of the gradient around the ring: finer than any colour step the eye could see on a 2-point line.
constexpr int kShades = 512;
constexpr int kTurnBits = 16;
// The upper 9 of a turn's 16 bits pick the shade: 65535 >> 7 is 511, the last entry, so the lookup
// cannot run past the table.
constexpr int kShadeShift = kTurnBits - 9; // 2^9 == kShades
static_assert(1 << (kTurnBits - kShadeShift) == kShades);

// A Gaussian blur of the alpha channel of a premultiplied white image.
void blurWhiteCoverage(QImage& image, qreal sigma) {
    const int w = image.width(), h = image.height();
    // The kernel ends at three sigma. A sigma of 0 gives a reach of 0 and returns before the
    // division by sigma.
    const int reach = int(std::ceil(3 * sigma));
    if (reach < 1 || w <= 0 || h <= 0) return;
    std::vector<float> kernel(std::size_t(2 * reach + 1));
    float total = 0;
    for (int i = -reach; i <= reach; ++i)
        total += kernel[std::size_t(i + reach)] = float(std::exp(-(i * i) / (2 * sigma * sigma)));
    for (auto& k : kernel)
        k /= total;

    std::vector<float> alpha(std::size_t(w) * std::size_t(h)), pass(alpha.size());
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            alpha[std::size_t(y) * std::size_t(w) + std::size_t(x)] = float(qAlpha(row[x]));
    }
    const auto blur = [&](const std::vector<float>& from, std::vector<float>& to, int dx, int dy) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float sum = 0;
                for (int i = -reach; i <= reach; ++i) {
                    const int sx = x + i * dx, sy = y + i * dy;
                    if (sx >= 0 && sx < w && sy >= 0 && sy < h)
                        sum += kernel[std::size_t(i + reach)] *
                               from[std::size_t(sy) * std::size_t(w) + std::size_t(sx)];
                }
                to[std::size_t(y) * std::size_t(w) + std::size_t(x)] = sum;
            }
    };
    // A Gaussian splits into a horizontal and a vertical pass, which costs far fewer samples than
    // a square kernel. The result in between needs its own buffer, because a pass reads neighbours
    // it would otherwise have overwritten.
    blur(alpha, pass, 1, 0);
    blur(pass, alpha, 0, 1);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int a =
                std::clamp(int(std::lround(alpha[std::size_t(y) * std::size_t(w) + std::size_t(x)])), 0, 255);
            row[x] = qRgba(a, a, a, a);
        }
    }
}

// The gradient's colour at `position` (0 to 1 from its start), premultiplied, at `opacity`.
QRgb gradientAt(double position, double opacity) {
    const auto& stops = MagicPairingFrame::ringColours;
    const double scaled = std::clamp(position, 0.0, 1.0) * double(stops.size() - 1);
    // Stopping at the last pair lets position 1 read the final stop with f = 1 instead of stepping
    // past the array. With five stops, position 0.6 scales to 2.4: 0.4 of the way from stop 2 to
    // stop 3.
    const std::size_t i = std::min(std::size_t(scaled), stops.size() - 2);
    const double f = scaled - double(i);
    const auto mix = [f](double a, double b) { return std::clamp(a + (b - a) * f, 0.0, 1.0); };
    const Rgba& a = stops[i];
    const Rgba& b = stops[i + 1];
    const double alpha = mix(a.opacity, b.opacity) * std::clamp(opacity, 0.0, 1.0);
    const auto channel = [alpha](double v) { return int(std::lround(v * alpha * 255)); };
    return qRgba(channel(mix(a.red, b.red)), channel(mix(a.green, b.green)), channel(mix(a.blue, b.blue)),
                 int(std::lround(alpha * 255)));
}

uint8_t scaled(int channel, unsigned coverage) {
    // Adding 127 rounds to the nearest: 200 at coverage 128 gives 25727 / 255 = 100. Alpha is
    // rounded the same way, so no colour ends up above it, as premultiplied pixels require.
    return uint8_t((unsigned(channel) * coverage + 127) / 255);
}

} // namespace

// The lower limit keeps the ratio above zero, since pixel positions are divided by it below.
// ratio_ must stay declared before size_, which is computed from it.
PairingRing::PairingRing(qreal pixelRatio)
    : ratio_(std::max(pixelRatio, 0.01))
    , size_(int(std::ceil(PairingArtwork::side * ratio_)), int(std::ceil(PairingArtwork::side * ratio_))) {
    QImage mask(size_, QImage::Format_ARGB32_Premultiplied);
    mask.setDevicePixelRatio(ratio_);
    mask.fill(Qt::transparent);
    {
        // The block ends the painter before the mask's pixels are read and rewritten.
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing, true);
        const qreal inset = MagicPairingFrame::ringWidth / 2; // stroked inside the card's edge
        QPen pen(Qt::white, MagicPairingFrame::ringWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const QRectF card(0, 0, PairingArtwork::side, PairingArtwork::side);
        p.drawPath(continuousRoundedRect(card.adjusted(inset, inset, -inset, -inset),
                                         MagicPairingFrame::cornerRadius - inset));
    }
    blurWhiteCoverage(mask, MagicPairingFrame::ringBlur * ratio_);

    const double centre = PairingArtwork::side / 2;
    for (int y = 0; y < size_.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
        for (int x = 0; x < size_.width(); ++x) {
            const int coverage = qAlpha(row[x]);
            if (coverage == 0) continue;
            // Screen y grows downwards, so a growing angle turns clockwise.
            const double angle = std::atan2((y + 0.5) / ratio_ - centre, (x + 0.5) / ratio_ - centre);
            // Straight up is -0.25 of a turn; subtracting its floor of -1 gives 0.75, stored as
            // 49152.
            double turn = angle / (2 * std::numbers::pi);
            turn -= std::floor(turn);
            // A turn that rounds up to 65536 wraps to 0, the same direction, through the mask.
            pixels_.push_back({uint32_t(y * size_.width() + x),
                               uint16_t(uint32_t(std::lround(turn * 65536)) & 0xFFFF), uint8_t(coverage)});
        }
    }
}

void PairingRing::shade(QImage& image, double angle, double opacity) const {
    // A new image is cleared because the loop below leaves uncovered pixels alone.
    if (image.size() != size_ || image.format() != QImage::Format_ARGB32_Premultiplied) {
        image = QImage(size_, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    image.setDevicePixelRatio(ratio_);
    std::array<QRgb, kShades> shades;
    for (int i = 0; i < kShades; ++i)
        shades[std::size_t(i)] = gradientAt((i + 0.5) / kShades, opacity);
    double startTurn = angle / 360;
    startTurn -= std::floor(startTurn);
    const auto start = uint16_t(uint32_t(std::lround(startTurn * 65536)) & 0xFFFF);
    auto* bits = reinterpret_cast<QRgb*>(image.bits()); // 32-bit rows are never padded
    for (const Pixel& p : pixels_) {
        // The 16-bit cast wraps the difference round the circle: turn 1000 with start 64536 gives
        // 2000, which is shade 15.
        const QRgb c = shades[std::size_t(uint16_t(p.turn - start) >> kShadeShift)];
        bits[p.offset] = qRgba(scaled(qRed(c), p.coverage), scaled(qGreen(c), p.coverage),
                               scaled(qBlue(c), p.coverage), scaled(qAlpha(c), p.coverage));
    }
}

QImage PairingRing::image(double angle, double opacity) const {
    QImage result;
    shade(result, angle, opacity);
    return result;
}

} // namespace velto
