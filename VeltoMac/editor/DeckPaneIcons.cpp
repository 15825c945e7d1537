#include "VeltoMac/editor/DeckPaneIcons.h"

#include "VeltoMacKit/icons/DeckOperationIcon.h"
#include "platform/linux/apps/DesktopEntryIcon.h"

#include <QPainter>

namespace velto {

DeckPaneIcons::DeckPaneIcons(QObject* parent)
    : QObject(parent) {}

QImage DeckPaneIcons::appImage(const std::string& path, int pixels) {
    const auto png = DesktopEntryIcon().pngData(path, pixels);
    QImage image;
    if (!png.empty()) image.loadFromData(png.data(), int(png.size()), "PNG");
    return image;
}

QImage DeckPaneIcons::actionImage(DeckOperation::Kind kind) {
    const auto png = DeckOperationIcon::pngData(kind, false);
    QImage image;
    if (!png.empty()) image.loadFromData(png.data(), int(png.size()), "PNG");
    return image;
}

QVariant DeckPaneIcons::app(const QString& path, int pixels) const {
    const QString key = QString::number(pixels) + ':' + path;
    auto found = drawn_.find(key);
    if (found == drawn_.end()) found = drawn_.insert(key, appImage(path.toStdString(), pixels));
    return QVariant::fromValue(*found);
}

QVariant DeckPaneIcons::action(const QString& kind) const {
    const QString key = "action:" + kind;
    auto found = drawn_.find(key);
    if (found == drawn_.end()) {
        const auto parsed = deckOperationKindFromRaw(kind.toStdString());
        found = drawn_.insert(key, parsed ? actionImage(*parsed) : QImage());
    }
    return QVariant::fromValue(*found);
}

DeckPaneImage::DeckPaneImage(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void DeckPaneImage::setImage(const QVariant& image) {
    image_ = image.canConvert<QImage>() ? image.value<QImage>() : QImage();
    update();
    Q_EMIT imageChanged();
}

void DeckPaneImage::paint(QPainter* painter) {
    if (image_.isNull() || width() <= 0 || height() <= 0) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF fitted = QSizeF(image_.size()).scaled(size(), Qt::KeepAspectRatio);
    const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                        fitted.height());
    painter->drawImage(target, image_);
}

} // namespace velto
