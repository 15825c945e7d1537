#include "VeltoMac/app/SymbolImageProvider.h"

#include <QColor>
#include <QIcon>
#include <QPainter>

namespace velto {

SymbolImageProvider::SymbolImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image) {
    // Outside a desktop session Qt's theme is bare "hicolor", which has no symbolic icons.
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == "hicolor")
        QIcon::setFallbackThemeName("Adwaita");
}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const QSize side = requestedSize.isValid() ? requestedSize : QSize(16, 16);
    const int slash = id.lastIndexOf('/');
    const QString name = slash < 0 ? id : id.left(slash);
    const QColor colour = slash < 0 ? QColor(Qt::white) : QColor("#" + id.mid(slash + 1));
    QImage image(side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (!name.isEmpty()) {
        const QIcon icon = QIcon::fromTheme(name);
        if (!icon.isNull()) {
            QPainter p(&image);
            icon.paint(&p, QRect(QPoint(0, 0), side));
            // A symbolic icon is one grey shape: keep its coverage, take the colour.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(image.rect(), colour.isValid() ? colour : QColor(Qt::white));
        }
    }
    if (size) *size = side;
    return image;
}

} // namespace velto
