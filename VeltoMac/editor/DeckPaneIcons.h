#pragma once

// The pictures the deck pane shows: an application's icon from its desktop entry (the theme's generic
// application icon when it has none) and an action kind's icon from the operation-icon renderer. An app's
// icon is drawn once for the life of the pane, at the size asked for; an action kind's once per process. Also
// the small item that draws one of them in a list row.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoMacKit/deck/DeckOperation.h"
#endif

#include <QHash>
#include <QImage>
#include <QObject>
#include <QQuickPaintedItem>
#include <QString>
#include <QVariant>

namespace velto {

class DesktopEntryIcon;

class DeckPaneIcons : public QObject {
    Q_OBJECT

public:
    explicit DeckPaneIcons(QObject* parent = nullptr);

    // The icon of the application file at `path`, `pixels` square.
    Q_INVOKABLE QVariant app(const QString& path, int pixels) const;
    // An action kind's icon (unlit) by the kind's raw value; an empty image when its bytes do not decode
    // or the kind is unknown.
    Q_INVOKABLE QVariant action(const QString& kind) const;

    static QImage appImage(const std::string& path, int pixels);
    // The editor's one reader of the icon theme (its folders are read once per process).
    static const DesktopEntryIcon& themeIcons();
    static QImage actionImage(DeckOperation::Kind kind);

private:
    mutable QHash<QString, QImage> drawn_;
};

// One image, scaled to fit its square and centred; nothing for an empty one.
class DeckPaneImage : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QVariant image READ image WRITE setImage NOTIFY imageChanged)

public:
    explicit DeckPaneImage(QQuickItem* parent = nullptr);
    QVariant image() const { return QVariant::fromValue(image_); }
    void setImage(const QVariant& image);
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void imageChanged();

private:
    QImage image_;
};

} // namespace velto
