/*
 * Wraps the painters as Qt Quick items and gives QML the images and shader values that go with
 * them. A setter stores the value, schedules a repaint and emits the class's single changed
 * signal, which serves all its properties; paint later reads the stored fields and hands them to
 * GlassKeyPainter or the preview. Apart from the icon's, setters skip equal values, so a binding
 * that writes the same value again costs no repaint.
 */
#include "VeltoMac/looks/LooksItems.h"

#include "VeltoMac/looks/GlassKeyPainter.h"

#include <QPainter>
#include <cmath>

namespace velto {

GlassKeyLayer::GlassKeyLayer(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    // paint works from keyWidth_ and not from the item's size, so no size signals are connected
    // here as they are in the other items.
    setAntialiasing(true);
}

// The field is written before the signal goes out, so bindings that reread it see the new value.
template <typename T> void GlassKeyLayer::set(T& field, const T& value) {
    if (field == value) return;
    field = value;
    update();
    Q_EMIT changed();
}

void GlassKeyLayer::setPart(const QString& part) {
    set(part_, part);
}
// This also changes shadowReach, which shares the changed signal and so is reread by QML.
void GlassKeyLayer::setKeyWidth(double width) {
    set(keyWidth_, width);
}
void GlassKeyLayer::setIcon(const QVariant& icon) {
    // Images compare by pixels; a new one is always taken.
    icon_ = icon.canConvert<QImage>() ? icon.value<QImage>() : QImage();
    update();
    Q_EMIT changed();
}
void GlassKeyLayer::setDimmed(bool dimmed) {
    set(dimmed_, dimmed);
}

double GlassKeyLayer::shadowReach() const {
    return GlassKeyPainter::shadowReach(keyWidth_);
}

void GlassKeyLayer::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    // The plate is painted inward by shadowReach while the cap and face start at the item's
    // corner, so the plate's item has to sit that far up and left to line up with them: 7 points
    // at the default width of 84. An unknown part name draws the face.
    if (part_ == QLatin1String("plate"))
        GlassKeyPainter::paintPlate(*painter, {shadowReach(), shadowReach()}, keyWidth_);
    else if (part_ == QLatin1String("cap"))
        GlassKeyPainter::paintCap(*painter, keyWidth_, icon_, dimmed_);
    else
        GlassKeyPainter::paintFace(*painter, keyWidth_);
}

GlassColumnLayer::GlassColumnLayer(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // paint draws to the item's current size, so a resize needs a repaint.
    connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void GlassColumnLayer::setKind(int kind) {
    if (kind_ == kind) return;
    kind_ = kind;
    update();
    Q_EMIT changed();
}

void GlassColumnLayer::setValue(double value) {
    // NaN never equals itself, so without the second test setting an unread level again would
    // repaint and signal each time.
    if (value_ == value || (std::isnan(value_) && std::isnan(value))) return;
    value_ = value;
    update();
    Q_EMIT changed();
}

void GlassColumnLayer::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    // The range is checked before the cast, which would otherwise turn -1 into 255 and 256 into 0.
    const auto kind =
        kind_ >= 0 && kind_ <= 255 ? SliderSetMessage::kindFromRaw(uint8_t(kind_)) : std::nullopt;
    const auto level = std::isnan(value_) ? std::nullopt : std::optional<float>(float(value_));
    GlassKeyPainter::paintColumn(*painter, width(), height(), kind, level);
}

DeckPlateItem::DeckPlateItem(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void DeckPlateItem::setCornerRadius(double radius) {
    if (cornerRadius_ == radius) return;
    cornerRadius_ = radius;
    update();
    Q_EMIT changed();
}

void DeckPlateItem::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    // The edge line is centred on the shape's edge: keep its outer half inside the item.
    GlassKeyPainter::paintDeckPlate(*painter, QRectF(0.5, 0.5, width() - 1, height() - 1), cornerRadius_);
}

TrackpadThemePreviewItem::TrackpadThemePreviewItem(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // The base class is named because this class's own update, which takes a preview, hides the
    // inherited one.
    connect(this, &QQuickItem::widthChanged, this, [this] { QQuickPaintedItem::update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { QQuickPaintedItem::update(); });
}

// Gives the name of the look in use, not the text last set, so an unknown name reads back as the
// look it fell back to.
QString TrackpadThemePreviewItem::theme() const {
    const auto raw = rawValue(preview_.theme);
    return QString::fromUtf8(raw.data(), qsizetype(raw.size()));
}

// The setters change one field in a copy and pass it here, which keeps the comparison, repaint and
// signal in one place.
void TrackpadThemePreviewItem::update(const TrackpadThemePreview& next) {
    if (next == preview_) return;
    preview_ = next;
    QQuickPaintedItem::update();
    Q_EMIT changed();
}

void TrackpadThemePreviewItem::setTheme(const QString& raw) {
    auto next = preview_;
    next.theme = trackpadThemeNamed(raw.toStdString());
    update(next);
}
void TrackpadThemePreviewItem::setMargin(double margin) {
    auto next = preview_;
    next.margin = margin;
    update(next);
}
void TrackpadThemePreviewItem::setStrokeScale(double scale) {
    auto next = preview_;
    next.strokeScale = scale;
    update(next);
}
void TrackpadThemePreviewItem::setHint(const QString& hint) {
    auto next = preview_;
    next.hint = hint;
    update(next);
}

// The radius is not part of preview_, so it needs its own comparison and repaint.
void TrackpadThemePreviewItem::setClipRadius(double radius) {
    if (clipRadius_ == radius) return;
    clipRadius_ = radius;
    QQuickPaintedItem::update();
    Q_EMIT changed();
}

void TrackpadThemePreviewItem::paint(QPainter* painter) {
    if (clipRadius_ > 0) {
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setClipPath(GlassKeyPainter::continuousRect(QRectF(QPointF(0, 0), size()), clipRadius_));
    }
    preview_.paint(*painter, size());
}

IconSet::IconSet(std::vector<QImage> icons, QObject* parent)
    : QObject(parent)
    , icons_(std::move(icons)) {}

QVariant IconSet::at(int index) const {
    // Negative indexes are stopped before the cast to size_t would make them huge. The invalid
    // QVariant reaches QML as undefined, which a GlassKeyLayer takes as no icon.
    if (index < 0 || index >= count()) return {};
    return QVariant::fromValue(icons_[size_t(index)]);
}

GlassSettings::GlassSettings(QObject* parent)
    : GlassSettings(GlassCap::noGlassRequested(), parent) {}

GlassSettings::GlassSettings(bool noGlass, QObject* parent)
    : QObject(parent)
    , noGlass_(noGlass) {}

QVariantMap GlassSettings::capArguments(const QVariantMap& appearance, double width, double height,
                                        double cornerRadius) const {
    const auto args =
        GlassCap::arguments(GlassCap::fromMap(appearance), width, height, cornerRadius, noGlass_);
    if (!args) return {};
    // QML looks the values up by these keys, so a key renamed here must be renamed there too.
    return {
        {"size", QSizeF(args->width, args->height)}, {"cornerRadius", double(args->cornerRadius)},
        {"bevelWidth", double(args->bevelWidth)},    {"refractionOffset", double(args->refractionOffset)},
        {"aberration", double(args->aberration)},    {"lightPosition", QPointF(args->lightX, args->lightY)},
        {"specular", double(args->specular)},        {"edgeLight", double(args->edgeLight)},
        {"maxSampleOffset", args->maxSampleOffset}};
}

} // namespace velto
