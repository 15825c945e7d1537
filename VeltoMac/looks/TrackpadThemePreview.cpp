/*
 * Paints a look in layers, back to front: surface, finger trail, hint. paint() asks for the
 * theme's skin and falls back to a plain grey with a hint when there is none. The skin's surface
 * variant selects one of three painters, and the outlines, ribbon and spark positions come from
 * the skin drawing functions. render() runs the same paint() on an image, so both give the same
 * picture. Coordinates start at (0, 0) and are in points, so a caller who wants the picture
 * elsewhere moves the painter first.
 */
#include "VeltoMac/looks/TrackpadThemePreview.h"

#include "VeltoMac/looks/HandFonts.h"
#include "VeltoMac/looks/LayerBlur.h"
#include "VeltoMac/looks/TrackpadSkinDrawing.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <QRadialGradient>
#include <variant>

namespace velto {
namespace {

constexpr double kHintSize = 13;
constexpr double kFootnoteSize = 11;

void strokeWith(QPainter& painter, const QPainterPath& path, const QColor& colour, double width) {
    // Round caps let the separately stroked edges of an outline meet at the corners without a
    // notch.
    QPen pen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.strokePath(path, pen);
}

void paintWash(QPainter& painter, const QSizeF& size, const TrackpadSurface::Wash& wash, RGBColour ink) {
    const QRectF bounds(QPointF(0, 0), size);
    QLinearGradient gradient(bounds.topLeft(), bounds.bottomLeft());
    gradient.setColorAt(0, skinColour(wash.top));
    gradient.setColorAt(1, skinColour(wash.bottom));
    painter.fillRect(bounds, gradient);
    // The glow is a circle in unit space stretched over the bounds, so it is as wide and tall as the view.
    painter.save();
    painter.scale(size.width(), size.height());
    // In a view of 200 by 100 the centre is at (100, 32) and the glow reaches 110 sideways and 55
    // up and down. Both stops use the ink colour, so only the opacity fades.
    QRadialGradient glow(QPointF(0.5, 0.32), 0.55);
    glow.setColorAt(0, skinColour(ink, 0.18));
    glow.setColorAt(1, skinColour(ink, 0));
    painter.fillRect(QRectF(0, 0, 1, 1), glow);
    painter.restore();
}

void paintHint(QPainter& painter, const QSizeF& size, const QString& hint, const QFont& font,
               const QColor& colour) {
    painter.save();
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(QRectF(QPointF(0, 0), size), Qt::AlignCenter, hint);
    painter.restore();
}

} // namespace

QColor TrackpadThemePreview::underPageBackground() {
    return QColor(0x28, 0x28, 0x2b);
}

QColor TrackpadThemePreview::slateHint() {
    return QColor::fromRgbF(1, 1, 1, 0.26f);
}

void paintSketchPaper(QPainter& painter, const QSizeF& size, const SketchPalette& palette, RGBColour ink,
                      double margin, double strokeScale) {
    const QRectF canvas(QPointF(0, 0), size);
    painter.fillRect(canvas, skinColour(palette.paper));
    const QRectF pad = canvas.adjusted(margin, margin, -margin, -margin);
    // A pad this small gets no drawing, only the paper. With a margin of 10 that is a view up to
    // 28 wide or high.
    if (pad.width() <= 8 || pad.height() <= 8) return;
    const double s = strokeScale;

    // Fixed seeds keep the sheet the same on every repaint; the inner outline has another seed, so
    // its wobble does not follow this one.
    const auto outer = sketchOutline(pad, 2.4 * s, 3.2 * s, 0x3C6B);
    painter.fillPath(outer.fill, skinColour(palette.pad));
    painter.save();
    // Limits the sweeps to the wobbly pad while keeping a clip set by the caller. It must be
    // lifted before the strokes, because half of each line's width lies outside the fill.
    painter.setClipPath(outer.fill, Qt::IntersectClip);
    painter.fillPath(nearSweep(pad), skinColour(palette.sweepNear));
    painter.fillPath(farSweep(pad), skinColour(palette.sweepFar));
    painter.restore();
    for (const auto& [path, width] : outer.strokes)
        strokeWith(painter, path, skinColour(ink), width);

    // At a stroke scale of 1 the corners move by up to 2.9, more than the inset of 1.7, so the two
    // pen lines can cross. The inset itself does not scale.
    const auto inner = sketchOutline(pad.adjusted(1.7, 1.7, -1.7, -1.7), 2.9 * s, 1.4 * s, 0x9E77);
    for (const auto& [path, width] : inner.strokes)
        strokeWith(painter, path, skinColour(ink, 0.45), width);
    for (const auto& tick : cornerTicks(pad))
        strokeWith(painter, tick, skinColour(ink, 0.6), 1.1 * s);
}

void paintTrailSample(QPainter& painter, const QSizeF& size, const TrailStyle& trail) {
    const auto points = trailSamplePoints(size);
    const double width = trailWidth(size.height());
    const QPainterPath ribbon = trailRibbon(points, width);

    // The glow goes first so that the sharp core covers its middle. Its blur follows the trail's
    // width: for a width of 10 it is 7.
    paintBlurred(painter, size, 0.7 * width, skinColour(trail.waist, 0.42),
                 [&](QPainter& layer) { layer.fillPath(ribbon, Qt::white); });

    // The gradient runs along the straight line from the first to the last sample, not along the
    // curve. The nose lies beyond the last sample and takes the final, lightened head colour.
    QLinearGradient core(points.empty() ? QPointF() : points.front(),
                         points.empty() ? QPointF() : points.back());
    core.setColorAt(0, skinColour(trail.tail, 0));
    // The tail colour fades in from nothing over the first 16% of that line.
    core.setColorAt(0.16, skinColour(trail.tail));
    core.setColorAt(0.55, skinColour(trail.waist));
    core.setColorAt(0.9, skinColour(trail.head));
    core.setColorAt(1.0, mixTowardsWhite(skinColour(trail.head), 0.55));
    painter.fillPath(ribbon, core);

    if (!trail.sparks) return;
    paintBlurred(painter, size, 0.8, skinColour(trail.head, 0.85), [&](QPainter& layer) {
        layer.setPen(Qt::NoPen);
        layer.setBrush(Qt::white);
        for (const auto& spark : trailSparks())
            layer.drawEllipse(sparkCentre(points, spark, size), spark.radius, spark.radius);
    });
}

void paintTrackpadSurface(QPainter& painter, const QSizeF& size, const TrackpadSkin& skin, double margin,
                          double strokeScale) {
    // The branches cover the variant's flat, drawn and wash kinds; a kind added later paints
    // nothing until it gets a branch here.
    const auto& surface = skin.surface.value;
    if (const auto* flat = std::get_if<TrackpadSurface::Flat>(&surface))
        painter.fillRect(QRectF(QPointF(0, 0), size), skinColour(flat->colour));
    else if (const auto* drawn = std::get_if<TrackpadSurface::Drawn>(&surface))
        paintSketchPaper(painter, size, drawn->palette, skin.ink, margin, strokeScale);
    else if (const auto* wash = std::get_if<TrackpadSurface::Wash>(&surface))
        paintWash(painter, size, *wash, skin.ink);
}

void TrackpadThemePreview::paint(QPainter& painter, const QSizeF& size) const {
    // The render hints set below would otherwise stay on the caller's painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (const auto look = skin(theme)) {
        paintTrackpadSurface(painter, size, *look, margin, strokeScale);
        if (look->trail) paintTrailSample(painter, size, *look->trail);
        // Drawn last so that the trail cannot cover the text.
        paintHint(painter, size, hint, HandFonts::font(look->hands, kHintSize), skinColour(look->ink, 0.85));
    } else {
        painter.fillRect(QRectF(QPointF(0, 0), size), underPageBackground());
        paintHint(painter, size, hint, HandFonts::font({}, kFootnoteSize), slateHint());
    }
    painter.restore();
}

QImage TrackpadThemePreview::render(const QSizeF& size, double scale) const {
    // Pixels are points times scale: 200 by 120 at a scale of 2 gives 400 by 240. The device pixel
    // ratio, set before the painter opens, lets paint() keep working in points.
    QImage image((size * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    // A new QImage has undefined contents, so it is cleared before anything is blended onto it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter, size);
    return image;
}

} // namespace velto
