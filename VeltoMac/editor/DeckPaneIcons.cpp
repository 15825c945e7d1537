#include "VeltoMac/editor/DeckPaneIcons.h"

#include "VeltoMacKit/icons/DeckOperationIconCache.h"
#include "platform/linux/apps/DesktopEntryIcon.h"

#include <QPainter>

namespace velto {

namespace {

// A null image for bytes that do not decode.
QImage decoded(const std::vector<uint8_t>& png) {
    QImage image;
    if (!png.empty()) image.loadFromData(png.data(), int(png.size()), "PNG");
    return image;
}

} // namespace

DeckPaneIcons::DeckPaneIcons(QObject* parent)
    : QObject(parent) {}

const DesktopEntryIcon& DeckPaneIcons::themeIcons() {
    static const DesktopEntryIcon icons;
    return icons;
}

QImage DeckPaneIcons::appImage(const std::string& path, int pixels) {
    return decoded(themeIcons().pngData(path, pixels));
}

QImage DeckPaneIcons::actionImage(DeckOperation::Kind kind) {
    // An action's icon depends on its kind alone and takes a while to draw (two blurred layers): drawn once
    // per process, not again each time the settings window opens its pane. Kept as PNG, which is small.
    static DeckOperationIconCache drawn;
    return decoded(drawn.pngData(kind, false));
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
