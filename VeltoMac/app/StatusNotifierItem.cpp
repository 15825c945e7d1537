/*
 * Turns an icon and a tool tip text into what the bus reads, and the host's calls into Qt signals.
 * setIcon() renders the pictures once and keeps them, so a read of IconPixmap hands out the stored
 * list; NewIcon and NewToolTip then tell the host to read again. Picture reads and clicks both
 * lead to shown(), the reads by way of the event loop.
 */
#include "VeltoMac/app/StatusNotifierItem.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QImage>
#include <QtEndian>

namespace velto {

// The order of the fields is the type's D-Bus signature, (iiay), so the reading operator has to
// take them in the same order.
QDBusArgument& operator<<(QDBusArgument& out, const StatusNotifierPixmap& pixmap) {
    out.beginStructure();
    out << pixmap.width << pixmap.height << pixmap.argb;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, StatusNotifierPixmap& pixmap) {
    in.beginStructure();
    in >> pixmap.width >> pixmap.height >> pixmap.argb;
    in.endStructure();
    return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const StatusNotifierToolTip& tip) {
    out.beginStructure();
    out << tip.iconName << tip.pixmaps << tip.title << tip.text;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, StatusNotifierToolTip& tip) {
    in.beginStructure();
    in >> tip.iconName >> tip.pixmaps >> tip.title >> tip.text;
    in.endStructure();
    return in;
}

StatusNotifierItem::StatusNotifierItem(QObject* parent)
    : QObject(parent) {}

void StatusNotifierItem::registerTypes() {
    qDBusRegisterMetaType<StatusNotifierPixmap>();
    qDBusRegisterMetaType<StatusNotifierPixmaps>();
    qDBusRegisterMetaType<StatusNotifierToolTip>();
}

StatusNotifierPixmaps StatusNotifierItem::pixmaps(const QIcon& icon) {
    StatusNotifierPixmaps all;
    for (const int side : kSides) {
        // Format_ARGB32 is not premultiplied and holds each pixel as one 32-bit 0xAARRGGBB value,
        // which the loop below relies on.
        const QImage image = icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull()) continue;
        // The size is the image's own, as QIcon may give a smaller picture than the side asked
        // for.
        StatusNotifierPixmap pixmap{image.width(), image.height(), {}};
        pixmap.argb.resize(qsizetype(image.width()) * image.height() * 4);
        auto* to = reinterpret_cast<uchar*>(pixmap.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            // The output pointer runs on from row to row without padding; 0xFF102030 is written as
            // FF 10 20 30 whatever the machine's byte order.
            for (int x = 0; x < image.width(); ++x, to += 4)
                qToBigEndian(row[x], to);
        }
        all << pixmap;
    }
    return all;
}

void StatusNotifierItem::setIcon(const QIcon& icon) {
    icon_ = icon;
    // Stored before the signal, so that a host that reads at once gets the new picture.
    pixmaps_ = pixmaps(icon);
    Q_EMIT NewIcon();
}

void StatusNotifierItem::setToolTip(const QString& text) {
    toolTip_ = text;
    Q_EMIT NewToolTip();
}

void StatusNotifierItem::noteShown() {
    // After the read has been answered.
    QMetaObject::invokeMethod(this, &StatusNotifierItem::shown, Qt::QueuedConnection);
}

void StatusNotifierItem::Activate(int x, int y) {
    Q_EMIT shown();
    Q_EMIT activated({x, y});
}

void StatusNotifierItem::SecondaryActivate(int, int) {}

void StatusNotifierItem::ContextMenu(int x, int y) {
    Q_EMIT shown();
    Q_EMIT activated({x, y});
}

void StatusNotifierItem::Scroll(int, const QString&) {}

} // namespace velto
