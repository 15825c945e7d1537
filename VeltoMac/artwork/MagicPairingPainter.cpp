#include "VeltoMac/artwork/MagicPairingPainter.h"

#include "VeltoMac/artwork/ContinuousCorners.h"

#include <QConicalGradient>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <vector>

namespace velto {
namespace {

constexpr QSizeF cardSize{PairingArtwork::side, PairingArtwork::side};

QColor toQColor(const Rgba& c) {
    const auto unit = [](double v) { return std::clamp(v, 0.0, 1.0); };
    return QColor::fromRgbF(float(unit(c.red)), float(unit(c.green)), float(unit(c.blue)),
                            float(unit(c.opacity)));
}

QPainterPath cardShape(QSizeF size) {
    return continuousRoundedRect(QRectF(QPointF(0, 0), size), MagicPairingFrame::cornerRadius);
}

// The code's image, 196 points square and centred, every module kept sharp.
void drawCode(QPainter& painter, const GreyImage& image, QSizeF size, qreal opacity) {
    if (opacity <= 0 || image.width <= 0 || image.height <= 0) return;
    const QImage view(image.pixels.data(), image.width, image.height, image.width, QImage::Format_Grayscale8);
    const qreal side = PairingArtwork::codeSide;
    painter.save();
    painter.setOpacity(painter.opacity() * opacity);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRectF((size.width() - side) / 2, (size.height() - side) / 2, side, side), view);
    painter.restore();
}

void fillDots(QPainter& painter, const std::vector<MagicPairingDot>& dots) {
    for (const auto& dot : dots) {
        painter.setBrush(toQColor(dot.colour));
        painter.drawEllipse(QPointF(dot.centre.x, dot.centre.y), dot.radius, dot.radius);
    }
}

// Device pixels per point where the painter draws.
qreal pixelScale(const QPainter& painter) {
    const QTransform t = painter.deviceTransform();
    return std::max(std::hypot(t.m11(), t.m12()), 0.01);
}

// A Gaussian blur of the alpha channel of a premultiplied white image.
void blurWhiteCoverage(QImage& image, qreal sigma) {
    const int w = image.width(), h = image.height();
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

QImage transparentCard(qreal pixelRatio) {
    QImage image(
        QSize(int(std::ceil(cardSize.width() * pixelRatio)), int(std::ceil(cardSize.height() * pixelRatio))),
        QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(pixelRatio);
    image.fill(Qt::transparent);
    return image;
}

} // namespace

void MagicPairingPainter::paint(QPainter& painter, const MagicPairingView& view,
                                MagicPairingView::Clock::time_point now) {
    if (const auto stage = view.stage(now))
        paintStage(painter, *stage);
    else if (view.still())
        paintStill(painter, *view.still());
}

void MagicPairingPainter::paintStage(QPainter& painter, const MagicPairingStage& stage) {
    stage.fill(frame_, {cardSize.width(), cardSize.height()});
    paintFrame(painter, frame_, stage.artwork.qrImage);
}

void MagicPairingPainter::paintStill(QPainter& painter, const GreyImage& image) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillPath(cardShape(cardSize), toQColor(PairingChoreography::whitePlate));
    drawCode(painter, image, cardSize, 1);
    painter.restore();
}

void MagicPairingPainter::paintFrame(QPainter& painter, const MagicPairingFrame& frame, const GreyImage& qr) {
    const QSizeF size(frame.size.width, frame.size.height);
    const QPainterPath shape = cardShape(size);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.fillPath(shape, toQColor(PairingChoreography::whitePlate));
    if (frame.backdrop > 0)
        painter.fillPath(shape, toQColor(PairingChoreography::darkPlate.withOpacity(frame.backdrop)));
    painter.setClipPath(shape, Qt::IntersectClip);
    drawCode(painter, qr, size, frame.qrOpacity);
    fillDots(painter, frame.stars);
    if (frame.glow) {
        const auto& glow = *frame.glow;
        const QPointF centre(glow.centre.x, glow.centre.y);
        QRadialGradient gradient(centre, glow.radius);
        gradient.setColorAt(0, toQColor(glow.colour));
        // Clear in the same hue, so that the edge of the glow does not darken on the way out.
        gradient.setColorAt(1, toQColor(glow.colour.withOpacity(0)));
        painter.setBrush(gradient);
        painter.drawEllipse(centre, glow.radius, glow.radius);
    }
    fillDots(painter, frame.particles);
    painter.restore();
    paintRing(painter, frame);
}

void MagicPairingPainter::paintRing(QPainter& painter, const MagicPairingFrame& frame) {
    if (frame.ringOpacity <= 0) return;
    const QSizeF size(frame.size.width, frame.size.height);
    QImage layer = ringMask(size, pixelScale(painter)); // a copy on write: the mask stays as it is
    {
        QPainter colour(&layer);
        colour.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // The gradient runs clockwise from ringAngle; Qt's runs counter-clockwise, so mirror the stops.
        QConicalGradient gradient(QPointF(size.width() / 2, size.height() / 2), -frame.ringAngle);
        const auto& colours = MagicPairingFrame::ringColours;
        for (std::size_t i = 0; i < colours.size(); ++i)
            gradient.setColorAt(1 - qreal(i) / qreal(colours.size() - 1), toQColor(colours[i]));
        colour.fillRect(QRectF(QPointF(0, 0), size), gradient);
    }
    painter.save();
    painter.setOpacity(painter.opacity() * frame.ringOpacity);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QRectF(QPointF(0, 0), size), layer);
    painter.restore();
}

const QImage& MagicPairingPainter::ringMask(QSizeF size, qreal scale) {
    if (!ringMask_.isNull() && ringMaskSize_ == size && ringMaskScale_ == scale) return ringMask_;
    const QSize pixels(int(std::ceil(size.width() * scale)), int(std::ceil(size.height() * scale)));
    QImage mask(pixels, QImage::Format_ARGB32_Premultiplied);
    mask.setDevicePixelRatio(scale);
    mask.fill(Qt::transparent);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing, true);
        const qreal inset = MagicPairingFrame::ringWidth / 2; // stroked inside the card's edge
        QPen pen(Qt::white, MagicPairingFrame::ringWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(continuousRoundedRect(QRectF(QPointF(0, 0), size).adjusted(inset, inset, -inset, -inset),
                                         MagicPairingFrame::cornerRadius - inset));
    }
    blurWhiteCoverage(mask, MagicPairingFrame::ringBlur * scale);
    ringMask_ = std::move(mask);
    ringMaskSize_ = size;
    ringMaskScale_ = scale;
    return ringMask_;
}

QImage MagicPairingPainter::render(const MagicPairingView& view, MagicPairingView::Clock::time_point now,
                                   qreal pixelRatio) {
    QImage image = transparentCard(pixelRatio);
    {
        QPainter painter(&image);
        paint(painter, view, now);
    }
    return image;
}

QImage MagicPairingPainter::renderStage(const MagicPairingStage& stage, qreal pixelRatio) {
    QImage image = transparentCard(pixelRatio);
    {
        QPainter painter(&image);
        paintStage(painter, stage);
    }
    return image;
}

} // namespace velto
