#include "VeltoMac/artwork/MagicPairingPainter.h"

#include "VeltoMac/artwork/ContinuousCorners.h"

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

// The particles are hundreds of small discs a frame: filled straight into the image, each pixel covered as
// far as its centre lies inside the circle's edge (up to one pixel), which is what antialiasing gives at
// these sizes, in a fraction of the time the general rasteriser takes. In list order, each over the ones
// before.
void fillDiscs(QImage& image, qreal scale, const std::vector<MagicPairingDot>& dots) {
    Q_ASSERT(image.format() == QImage::Format_ARGB32_Premultiplied);
    const int width = image.width(), height = image.height();
    for (const auto& dot : dots) {
        const double opacity = std::clamp(dot.colour.opacity, 0.0, 1.0);
        const double r = dot.radius * scale;
        if (opacity <= 0 || r <= 0) continue;
        const double cx = dot.centre.x * scale, cy = dot.centre.y * scale;
        const auto premultiplied = [opacity](double v) {
            return float(std::clamp(v, 0.0, 1.0) * opacity * 255);
        };
        const float red = premultiplied(dot.colour.red), green = premultiplied(dot.colour.green),
                    blue = premultiplied(dot.colour.blue), alpha = float(opacity * 255);
        const int left = std::max(0, int(std::floor(cx - r - 0.5)));
        const int right = std::min(width - 1, int(std::ceil(cx + r + 0.5)));
        const int top = std::max(0, int(std::floor(cy - r - 0.5)));
        const int bottom = std::min(height - 1, int(std::ceil(cy + r + 0.5)));
        for (int y = top; y <= bottom; ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            const double dy = y + 0.5 - cy;
            for (int x = left; x <= right; ++x) {
                const double dx = x + 0.5 - cx;
                const float cover = float(std::clamp(r + 0.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0));
                if (cover <= 0) continue;
                const float keep = 1 - cover * alpha / 255;
                const QRgb under = row[x];
                const auto mix = [&](float over, int below) {
                    return int(over * cover + float(below) * keep + 0.5f);
                };
                row[x] = qRgba(mix(red, qRed(under)), mix(green, qGreen(under)), mix(blue, qBlue(under)),
                               mix(alpha, qAlpha(under)));
            }
        }
    }
}

// Device pixels per point where the painter draws.
qreal pixelScale(const QPainter& painter) {
    const QTransform t = painter.deviceTransform();
    return std::max(std::hypot(t.m11(), t.m12()), 0.01);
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
    drawCode(painter, qr, size, frame.qrOpacity);
    if (!frame.stars.empty() || frame.glow || !frame.particles.empty()) {
        const qreal scale = pixelScale(painter);
        if (motes_.isNull() || motes_.devicePixelRatio() != scale) motes_ = transparentCard(scale);
        motes_.fill(Qt::transparent);
        paintMotes(motes_, frame);
        painter.drawImage(QRectF(QPointF(0, 0), size), motes_);
    }
    if (frame.ringOpacity > 0) {
        const PairingRing& shaded = ring(pixelScale(painter));
        shaded.shade(ringImage_, frame.ringAngle, frame.ringOpacity);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(QRectF(QPointF(0, 0), size), ringImage_);
    }
    painter.restore();
}

void MagicPairingPainter::paintMotes(QImage& image, const MagicPairingFrame& frame) {
    const QSizeF size(frame.size.width, frame.size.height);
    const qreal scale = image.devicePixelRatio();
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        // Only the stars can fall outside the rounded corners; the glow and the sphere stay well inside.
        if (!frame.stars.empty()) {
            painter.save();
            painter.setClipPath(cardShape(size), Qt::IntersectClip);
            fillDots(painter, frame.stars);
            painter.restore();
        }
        if (frame.glow) {
            const QImage& glow = glowImage(*frame.glow, scale);
            painter.setOpacity(frame.glow->colour.opacity);
            painter.drawImage(QRectF(QPointF(0, 0), glow.deviceIndependentSize()), glow);
        }
    }
    fillDiscs(image, scale, frame.particles);
}

const QImage& MagicPairingPainter::glowImage(const MagicPairingFrame::Glow& glow, qreal pixelRatio) {
    MagicPairingFrame::Glow shape = glow;
    shape.colour = glow.colour.withOpacity(1);
    if (!glow_.isNull() && glowShape_ == shape && glow_.devicePixelRatio() == pixelRatio) return glow_;
    QImage image = transparentCard(pixelRatio);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        const QPointF centre(shape.centre.x, shape.centre.y);
        QRadialGradient gradient(centre, shape.radius);
        gradient.setColorAt(0, toQColor(shape.colour));
        // Clear in the same hue, so that the edge of the glow does not darken on the way out.
        gradient.setColorAt(1, toQColor(shape.colour.withOpacity(0)));
        p.setBrush(gradient);
        p.drawEllipse(centre, shape.radius, shape.radius);
    }
    glow_ = std::move(image);
    glowShape_ = shape;
    return glow_;
}

const PairingRing& MagicPairingPainter::ring(qreal pixelRatio) {
    if (!ring_ || ring_->pixelRatio() != pixelRatio) {
        ring_.emplace(pixelRatio);
        ringImage_ = QImage(); // its pixels belong to the old ring's shape
    }
    return *ring_;
}

QImage MagicPairingPainter::plateLayer(const Rgba& colour, qreal pixelRatio) {
    QImage image = transparentCard(pixelRatio);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillPath(cardShape(cardSize), toQColor(colour));
    return image;
}

QImage MagicPairingPainter::codeLayer(const GreyImage& code, qreal pixelRatio) {
    QImage image = transparentCard(pixelRatio);
    QPainter p(&image);
    drawCode(p, code, cardSize, 1);
    return image;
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
