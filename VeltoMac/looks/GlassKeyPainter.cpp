/*
 * Draws the flat layers of a glass key and a slider column with QPainter, taking the shapes from
 * continuousRect. Sizes are fractions of the key width, with thin details counted in units of a
 * 104th of it, so a key keeps its proportions when scaled. The plate, cap and face are painted by
 * separate calls that share no state. Callers turn antialiasing on themselves, and the calls that
 * change clip, opacity or composition mode put the painter back with save and restore.
 */
#include "VeltoMac/looks/GlassKeyPainter.h"

#include "VeltoMac/looks/LayerBlur.h"
#include "VeltoMacKit/icons/IconRenderer.h"
#include "VeltoMacKit/icons/IconTheme.h"
#include "VeltoMacKit/icons/SymbolIcons.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>

namespace velto {
namespace {

// How far a continuous corner reaches along each edge, in corner radii, and the points and handles of its
// three curves (the easing in, the arc, the easing out), fitted to the curvature-continuous corner shape.
constexpr double kReach = 1.52866483;
constexpr double kHandleFar = 1.08849323;
constexpr double kHandleNear = 0.86840689;
constexpr double kEaseEndAlong = 0.66993427;
constexpr double kEaseEndAcross = 0.06549600;
constexpr double kArcAlong = 0.63149399;
constexpr double kArcAcross = 0.07491100;
constexpr double kArcHandleAlong = 0.37282392;
constexpr double kArcHandleAcross = 0.16905899;

// One corner, from the edge before it to the edge after it; (x, y) is the sharp corner and the two unit
// vectors point from it along the edge it leaves and the edge it enters.
void addCorner(QPainterPath& path, QPointF corner, QPointF back, QPointF forward, double r) {
    // Turns distances along the two edges, in radii, into a point. With r = 10 at the top right
    // corner (100, 0), back (-1, 0) and forward (0, 1), p(kReach, 0) is about (84.7, 0).
    auto p = [&](double along, double across) {
        return corner + back * (along * r) + forward * (across * r);
    };
    // cubicTo starts from the current point, so the path must already stand at p(kReach, 0);
    // continuousRect draws the straight edge up to there first. The second half of the corner
    // mirrors the first, with the two arguments swapped.
    path.cubicTo(p(kHandleFar, 0), p(kHandleNear, 0), p(kEaseEndAlong, kEaseEndAcross));
    path.lineTo(p(kArcAlong, kArcAcross));
    path.cubicTo(p(kArcHandleAlong, kArcHandleAcross), p(kArcHandleAcross, kArcHandleAlong),
                 p(kArcAcross, kArcAlong));
    path.lineTo(p(kEaseEndAcross, kEaseEndAlong));
    path.cubicTo(p(0, kHandleNear), p(0, kHandleFar), p(0, kReach));
}

// Gives a null image when the symbol has no icon name, the theme has no file for it or rendering
// fails; drawImage paints nothing for it, so a missing icon just leaves a gap.
QImage symbolImage(std::string_view symbol, int pixels, const QColor& colour) {
    static const IconTheme theme("Adwaita");
    const auto name = SymbolIcons::iconName(symbol);
    const auto file = name ? theme.find(*name, pixels) : std::nullopt;
    if (!file) return {};
    QImage image = IconRenderer::renderFile(*file, pixels);
    if (image.isNull()) return {};
    QPainter tint(&image);
    // SourceIn keeps the icon's alpha and replaces its colour, so the fill tints the drawn parts
    // and leaves the background clear.
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(image.rect(), colour);
    return image;
}

} // namespace

QPainterPath GlassKeyPainter::continuousRect(const QRectF& rect, double radius) {
    QPainterPath path;
    const double half = std::min(rect.width(), rect.height()) / 2;
    radius = std::max(0.0, radius);
    // Two corners share each side, so one may reach at most half the shorter side. In a 100 by 100
    // rectangle, radius 20 reaches 30.6 and stays continuous, radius 40 would reach 61.1 and turns
    // circular, and radius 60 is also cut to 50.
    if (radius * kReach > half) {
        const double r = std::min(radius, half);
        path.addRoundedRect(rect, r, r);
        return path;
    }
    const double r = radius, L = rect.left(), T = rect.top(), R = rect.right(), B = rect.bottom();
    // Runs clockwise from the end of the top left corner; each corner ends where the next edge
    // begins, and the last one meets this starting point.
    path.moveTo(L + kReach * r, T);
    path.lineTo(R - kReach * r, T);
    addCorner(path, {R, T}, {-1, 0}, {0, 1}, r);
    path.lineTo(R, B - kReach * r);
    addCorner(path, {R, B}, {0, -1}, {-1, 0}, r);
    path.lineTo(L + kReach * r, B);
    addCorner(path, {L, B}, {1, 0}, {0, -1}, r);
    path.lineTo(L, T + kReach * r);
    addCorner(path, {L, T}, {0, 1}, {1, 0}, r);
    path.closeSubpath();
    return path;
}

// The blur of 2u and the offset of u repeat the values in paintPlate and must change with them, or
// the shadow is cut off. A width of 104 gives 6 + 1 + 1 = 8; a width of 84 gives 6.65, rounded up
// to 7.
double GlassKeyPainter::shadowReach(double keyWidth) {
    const double u = keyWidth / 104;
    // Three standard deviations of the blur below the offset.
    return std::ceil(3 * 2 * u + u + 1);
}

void GlassKeyPainter::paintPlate(QPainter& painter, QPointF origin, double keyWidth) {
    const double w = keyWidth, u = w / 104, side = 1.05 * w;
    const QPainterPath plate = continuousRect(QRectF(origin, QSizeF(side, side)), 0.183 * w);
    // The origin's margin is repeated on the far sides, so the shadow has as much room right and
    // below as left and above.
    const QSizeF canvas(origin.x() * 2 + side, origin.y() * 2 + side);
    // Goes first so that the plate covers the middle of the shadow. The layer supplies only
    // coverage, so the black in the callback does not set the shadow's colour.
    paintBlurred(painter, canvas, 2 * u, QColor::fromRgbF(0, 0, 0, 0.8f),
                 [&](QPainter& layer) { layer.fillPath(plate.translated(0, u), Qt::black); });
    painter.fillPath(plate, plateColour());
}

void GlassKeyPainter::paintCap(QPainter& painter, double keyWidth, const QImage& icon, bool dimmed) {
    const double side = capSide(keyWidth);
    const QPainterPath cap = continuousRect(QRectF(0, 0, side, side), capRadius(keyWidth));
    painter.save();
    // The clip trims the icon's corners to the cap's shape.
    painter.setClipPath(cap);
    painter.fillPath(cap, capColour());
    if (!icon.isNull()) {
        const double inset = 0.04 * keyWidth;
        const QRectF area(inset, inset, side - 2 * inset, side - 2 * inset);
        // The fit is done in whole points: at a width of 84 the area of 68.88 becomes 69, and a
        // 512 by 256 icon becomes 69 by 34. A very long icon can lose its short side to rounding
        // and then takes the whole area.
        QSizeF fitted = icon.size().scaled(area.size().toSize(), Qt::KeepAspectRatio);
        if (fitted.isEmpty()) fitted = area.size();
        const QRectF target(area.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setOpacity(dimmed ? 0.45 : 1.0);
        painter.drawImage(target, icon);
    }
    painter.restore();
}

void GlassKeyPainter::paintFace(QPainter& painter, double keyWidth) {
    // The offset centres the face in the 1.05 w square that the plate fills: 0.035 w on each side,
    // or 3.5 for a width of 100.
    const double w = keyWidth, u = w / 104, side = 0.98 * w, offset = (1.05 * w - side) / 2;
    const QRectF rect(offset, offset, side, side);
    const QPainterPath face = continuousRect(rect, 0.154 * w);

    QLinearGradient body(rect.topLeft(), rect.bottomRight());
    body.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.07f));
    body.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.015f));
    painter.fillPath(face, body);

    QRadialGradient highlight(QPointF(rect.left() + 0.36 * side, rect.top() + 0.17 * side), 0.62 * w);
    highlight.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.28f));
    highlight.setColorAt(0.5, QColor::fromRgbF(1, 1, 1, 0.05f));
    highlight.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0));
    painter.save();
    // Weakens all the highlight's stops together: its centre ends up at 0.28 * 0.42, about 0.12.
    painter.setOpacity(0.42);
    painter.fillPath(face, highlight);
    painter.restore();

    // Stroked inside the border: the shape clips the outer half of a line twice as wide.
    QLinearGradient rim(rect.topLeft(), rect.bottomLeft());
    rim.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.35f));
    rim.setColorAt(0.5, QColor::fromRgbF(1, 1, 1, 0.06f));
    rim.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0.35f));
    painter.save();
    painter.setClipPath(face);
    painter.strokePath(face, QPen(QBrush(rim), 2 * 1.6 * u));
    painter.restore();
}

std::pair<std::string_view, std::string_view> GlassKeyPainter::columnSymbols(SliderSetMessage::Kind kind) {
    switch (kind) {
    case SliderSetMessage::Kind::volume:
        return {"speaker.wave.3.fill", "speaker.fill"};
    case SliderSetMessage::Kind::brightness:
        return {"sun.max.fill", "sun.min"};
    case SliderSetMessage::Kind::micGain:
        return {"mic.and.signal.meter.fill", "mic"};
    case SliderSetMessage::Kind::musicVolume:
        return {"music.note.list", "music.note"};
    }
    // Reached only by a value outside the cases above, which then gets the volume symbols.
    return {"speaker.wave.3.fill", "speaker.fill"};
}

void GlassKeyPainter::paintColumn(QPainter& painter, double width, double height,
                                  std::optional<SliderSetMessage::Kind> kind, std::optional<float> value) {
    const QRectF rect(0, 0, width, height);
    // A radius of 0.45 widths would reach 0.69 widths, past half the width, so continuousRect
    // gives circular corners here and for the level below.
    const QPainterPath shape = continuousRect(rect, 0.45 * width);
    painter.save();
    painter.setClipPath(shape);
    painter.fillPath(shape, plateColour());
    painter.strokePath(shape, QPen(trackOutline(), 1));
    if (kind) {
        // The level is at least as tall as it is wide, which leaves room for its rounded ends: in
        // a column of 40 by 200, a value of 0.5 fills 100, but 0.1 fills 40 rather than 20. A
        // missing value shows as 0.65, and one above 1 is cut by the clip.
        const double fill = std::max(width, double(value.value_or(0.65f)) * height);
        const QRectF level(0, height - fill, width, fill);
        QLinearGradient gradient(level.topLeft(), level.bottomLeft());
        gradient.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.85f));
        gradient.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.55f));
        painter.fillPath(continuousRect(level, 0.45 * width), gradient);

        // The symbols are drawn in difference, so they read dark on the fill and light on the track.
        const double size = std::max(8.0, 0.34 * width), inset = width * 0.28;
        // Rendered at the device's pixel density to stay sharp: 13.6 points at a ratio of 2 need
        // 28 pixels.
        const int pixels = int(std::ceil(size * std::max(1.0, painter.device()->devicePixelRatioF())));
        const auto [top, bottom] = columnSymbols(*kind);
        // Has to follow the fill, since the result depends on what lies beneath. In the red
        // channel, the symbol's 142 over the track's 7 gives 135, while over the top of the fill,
        // about 218, it gives 76.
        painter.setCompositionMode(QPainter::CompositionMode_Difference);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const double x = (width - size) / 2;
        painter.drawImage(QRectF(x, inset, size, size), symbolImage(top, pixels, symbolColour()));
        painter.drawImage(QRectF(x, height - inset - size, size, size),
                          symbolImage(bottom, pixels, symbolColour()));
    }
    painter.restore();
}

// Nothing is clipped here, so half of the edge line falls outside rect and the caller must leave
// room for it.
void GlassKeyPainter::paintDeckPlate(QPainter& painter, const QRectF& rect, double cornerRadius) {
    const QPainterPath plate = continuousRect(rect, cornerRadius);
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, deckPlateTop());
    gradient.setColorAt(1, deckPlateBottom());
    painter.fillPath(plate, gradient);
    painter.strokePath(plate, QPen(trackOutline(), 1));
}

} // namespace velto
