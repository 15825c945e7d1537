/*
 * Paints an action key's icon from the bottom layer up: face, glow, disc, ring, edge, then the
 * symbol. The PNG route makes a blank canvas, runs the same drawing code that a caller's own
 * painter can use, and encodes the result. The ring and the symbol are first drawn into images of
 * their own, because their shadows are computed from those images' alpha. Lengths are fractions of
 * the side, so the layout scales with it.
 */
#include "VeltoMacKit/icons/DeckOperationIcon.h"

#include "VeltoMacKit/icons/IconRenderer.h"
#include "VeltoMacKit/icons/SymbolIcons.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>

namespace velto {

namespace {

QColor color(const DeckColor& c, double alpha) {
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(alpha));
}

// `c` moved `fraction` of the way toward `toward`.
DeckColor blended(const DeckColor& c, double fraction, const DeckColor& toward) {
    return {c.red + (toward.red - c.red) * fraction, c.green + (toward.green - c.green) * fraction,
            c.blue + (toward.blue - c.blue) * fraction};
}

// The symbol's icon file: its own, else the fallback's.
std::optional<std::filesystem::path> symbolFile(std::string_view symbol, int pixels) {
    // A symbol with no icon name and one whose file the theme does not have both move on to the
    // fallback.
    for (const auto name : {symbol, SymbolIcons::fallbackSymbol}) {
        if (const auto icon = SymbolIcons::iconName(name))
            if (auto file = DeckOperationIcon::symbolTheme().find(*icon, pixels)) return file;
    }
    return std::nullopt;
}

// A layer the size of the painter's drawing area, for content that casts a shadow.
QImage layerFor(double side) {
    return IconRenderer::canvas(int(std::ceil(side)));
}

} // namespace

const IconTheme& DeckOperationIcon::symbolTheme() {
    static const IconTheme theme("Adwaita");
    return theme;
}

std::vector<uint8_t> DeckOperationIcon::pngData(DeckOperation::Kind kind, bool lit) {
    QImage image = IconRenderer::canvas(pngSide);
    if (image.isNull()) return {};
    QPainter painter(&image);
    draw(painter, kind, lit, pngSide);
    // Painting has to be finished before the image is encoded.
    painter.end();
    return IconRenderer::pngData(image);
}

void DeckOperationIcon::draw(QPainter& painter, DeckOperation::Kind kind, bool lit, double side) {
    const double s = side;
    const DeckColor base = tint(kind);
    // Only a stateful kind that is not lit is drawn dim. Other kinds are vivid either way, and for
    // them lit still widens the ring and its blur.
    const bool vivid = lit || !isStateful(kind);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    // Key face. The layout is symmetric, so the drawing's upward y needs no other care than the gradient
    // running from the top edge down.
    const double inset = s * 0.05;
    // With a side of 256 the inset is 12.8, the key 230.4 wide and its corner radius about 54.
    const QRectF key(inset, inset, s - 2 * inset, s - 2 * inset);
    const double corner = key.width() * 0.235;
    QPainterPath face;
    face.addRoundedRect(key, corner, corner);
    QLinearGradient faceGradient(key.center().x(), key.top(), key.center().x(), key.bottom());
    faceGradient.setColorAt(0, color({0.072, 0.086, 0.114}, 1));
    faceGradient.setColorAt(1, color({0.016, 0.02, 0.031}, 1));
    painter.fillPath(face, faceGradient);

    painter.save();
    // Keeps the glow and the ring's shadow inside the rounded face, and inside any clip the caller
    // had set. The inner restore lifts it again, so the edge is stroked at its full width.
    painter.setClipPath(face, Qt::IntersectClip);

    // Glow.
    const QPointF c = key.center();
    const double r0 = key.width() * 0.335;
    QRadialGradient glow(c, key.width() * 0.68);
    glow.setColorAt(0, color(base, vivid ? 0.34 : 0.1));
    // The glow ends in the same tint at zero alpha, so it fades out without turning towards
    // another colour.
    glow.setColorAt(1, color(base, 0));
    painter.fillRect(key, glow);

    // Disc.
    QPainterPath disc;
    disc.addEllipse(c, r0, r0);
    painter.fillPath(disc, color(base, vivid ? 0.2 : 0.08));

    // Ring, over its own glow.
    const DeckColor ringColor = vivid ? base : blended(base, 0.55, {0.35, 0.37, 0.42});
    QPen ring(color(ringColor, 1), s * (lit ? 0.028 : 0.022));
    QImage ringLayer = layerFor(s);
    {
        // The inner scope ends this painter before the layer's pixels are read for the shadow.
        QPainter layer(&ringLayer);
        layer.setRenderHint(QPainter::Antialiasing);
        layer.strokePath(disc, ring);
    }
    painter.drawImage(QPointF(0, 0), IconRenderer::shadow(ringLayer, s * (lit ? 0.1 : 0.07),
                                                          color(base, vivid ? 0.95 : 0.25)));
    painter.drawImage(QPointF(0, 0), ringLayer);
    painter.restore();

    // Edge.
    painter.strokePath(face, QPen(QColor::fromRgbF(1, 1, 1, 0.1f), s * 0.005));

    drawSymbol(painter, symbol(kind, lit), !vivid, key, s);
    painter.restore();
}

void DeckOperationIcon::drawSymbol(QPainter& painter, std::string_view symbol, bool dim, const QRectF& rect,
                                   double side) {
    const double box = std::min(rect.width(), rect.height()) * 0.38;
    const auto file = symbolFile(symbol, int(std::lround(box)));
    if (!file) return;

    // The symbol's shape in white: drawn, then its colour replaced where it has coverage.
    QImage white = layerFor(side);
    {
        QPainter layer(&white);
        layer.setRenderHint(QPainter::Antialiasing);
        const QRectF target(rect.center() - QPointF(box / 2, box / 2), QSizeF(box, box));
        // Nothing has touched the caller's painter yet, so an unreadable icon leaves the key
        // without a symbol or a shadow.
        if (!IconRenderer::drawFile(layer, *file, target)) return;
        layer.setCompositionMode(QPainter::CompositionMode_SourceIn);
        layer.fillRect(white.rect(), QColor::fromRgbF(1, 1, 1, dim ? 0.62f : 1.0f));
    }
    painter.save();
    painter.drawImage(QPointF(0, 0),
                      IconRenderer::shadow(white, side * 0.035, QColor::fromRgbF(0, 0, 0, 0.45f)));
    painter.drawImage(QPointF(0, 0), white);
    // The second pass makes partly transparent pixels denser: an edge pixel at alpha 0.5 ends at
    // 0.75, and a dim symbol at 0.62 ends at about 0.86.
    painter.drawImage(QPointF(0, 0), white);
    painter.restore();
}

} // namespace velto
