#pragma once

// Drawing through a blurred layer: what `draw` paints is rendered offscreen at the painter's own
// resolution, its coverage blurred and filled with one colour, and the result laid over the painter. The
// radius is the blur's standard deviation in points.

#include <QColor>
#include <QSizeF>
#include <functional>

class QPainter;

namespace velto {

void paintBlurred(QPainter& painter, const QSizeF& size, double radius, const QColor& colour,
                  const std::function<void(QPainter&)>& draw);

} // namespace velto
