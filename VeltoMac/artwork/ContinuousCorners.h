#pragma once

#include <QPainterPath>
#include <QRectF>

namespace velto {

// A rounded rectangle whose corners ease into the straight edges (curvature grows gradually instead of
// jumping at the start of a circular arc), the shape of the desktop's cards and panels.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);

} // namespace velto
