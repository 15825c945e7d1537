#include "VeltoMac/looks/LayerBlur.h"

#include "VeltoMacKit/icons/IconRenderer.h"

#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <cmath>

namespace velto {

void paintBlurred(QPainter& painter, const QSizeF& size, double radius, const QColor& colour,
                  const std::function<void(QPainter&)>& draw) {
    // Pixels per point where the painter draws now, so the blur is as soft on a dense screen.
    const QTransform world = painter.worldTransform();
    const double scale = std::max(1.0, std::hypot(world.m11(), world.m12())) *
                         (painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
    QImage layer(int(std::ceil(size.width() * scale)), int(std::ceil(size.height() * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    if (layer.isNull()) return;
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        draw(p);
    }
    // IconRenderer's radius is twice the standard deviation.
    const QImage blurred = IconRenderer::shadow(layer, 2 * radius * scale, colour);
    painter.drawImage(QRectF(QPointF(0, 0), size), blurred);
}

} // namespace velto
