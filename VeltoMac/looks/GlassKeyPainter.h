#pragma once

// The drawn layers of the glass key and the slider column: everything but the shader's work, in points.
// A key of width w sits in a 1.05 w square: the plate fills it, the cap (0.9 w) carries the icon, the glass
// face (0.98 w) lies over both with its highlight and rim. Shapes have continuous (smooth) corners.

#include "VeltoCore/wire/Messages.h"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <optional>
#include <string_view>
#include <utility>

class QPainter;

namespace velto {

struct GlassKeyPainter {
    static constexpr QColor plateColour() { return {7, 8, 10}; }
    static constexpr QColor capColour() { return {11, 12, 15}; }
    static constexpr QColor trackOutline() { return {44, 47, 55}; }
    static constexpr QColor symbolColour() { return {142, 142, 147}; }
    static constexpr QColor deckPlateTop() { return {33, 35, 41}; }
    static constexpr QColor deckPlateBottom() { return {11, 12, 15}; }

    // A rounded rectangle whose corners ease into the straight edges (no jump in curvature); corners too
    // large for the rectangle fall back to circular ones.
    static QPainterPath continuousRect(const QRectF& rect, double radius);

    // The cap's side and corner radius for a key of width w, which the glass is laid over.
    static double capSide(double keyWidth) { return 0.9 * keyWidth; }
    static double capRadius(double keyWidth) { return 0.115 * keyWidth; }
    // How far the plate's shadow reaches beyond the key's square.
    static double shadowReach(double keyWidth);

    // The plate and its drop shadow, the key's square at `origin`.
    static void paintPlate(QPainter& painter, QPointF origin, double keyWidth);
    // The cap with its icon fitted inside, at the origin; the icon is faded when dimmed.
    static void paintCap(QPainter& painter, double keyWidth, const QImage& icon, bool dimmed);
    // The glass face, its highlight and its rim, the key's square at the origin.
    static void paintFace(QPainter& painter, double keyWidth);

    // The slider column's symbols for a kind: top, then bottom (freedesktop icon names).
    static std::pair<std::string_view, std::string_view> columnSymbols(SliderSetMessage::Kind kind);
    // The column's track and, with a kind, its level fill and symbols; clipped to the column's shape.
    static void paintColumn(QPainter& painter, double width, double height,
                            std::optional<SliderSetMessage::Kind> kind, std::optional<float> value);
    // The deck's rounded plate: a vertical gradient with a one-point edge.
    static void paintDeckPlate(QPainter& painter, const QRectF& rect, double cornerRadius);
};

} // namespace velto
