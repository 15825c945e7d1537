#pragma once

// The icon as a panel's StatusNotifier host shows it: an object on the session bus that the host reads the
// picture, the name and the tool tip from, and that it tells of clicks. TrayIcon exports it and registers it
// with the watcher; Qt's own bus item cannot be used for that, as Qt decides once per process whether its
// icons are bus items, and a watcher comes and goes over a session.

#include <QByteArray>
#include <QDBusObjectPath>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPoint>
#include <QString>

class QDBusArgument;

namespace velto {

// One picture of the icon: its size and its pixels as ARGB32 in network byte order.
struct StatusNotifierPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;
};
using StatusNotifierPixmaps = QList<StatusNotifierPixmap>;

struct StatusNotifierToolTip {
    QString iconName;
    StatusNotifierPixmaps pixmaps;
    QString title;
    QString text;
};

QDBusArgument& operator<<(QDBusArgument& out, const StatusNotifierPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& in, StatusNotifierPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& out, const StatusNotifierToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& in, StatusNotifierToolTip& tip);

class StatusNotifierItem : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ none)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(velto::StatusNotifierPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ none)
    Q_PROPERTY(velto::StatusNotifierPixmaps OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ none)
    Q_PROPERTY(velto::StatusNotifierPixmaps AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ none)
    Q_PROPERTY(velto::StatusNotifierToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    // The sides the pictures are offered in; the host scales the nearest.
    static constexpr int kSides[] = {16, 22, 24, 32, 48};

    explicit StatusNotifierItem(QObject* parent = nullptr);
    // Once, before the first item is exported.
    static void registerTypes();
    static StatusNotifierPixmaps pixmaps(const QIcon& icon);

    // The picture, and the theme name it carries (hosts that recolour look it up).
    void setIcon(const QIcon& icon);
    void setToolTip(const QString& text);

    QString category() const { return "ApplicationStatus"; }
    QString id() const { return "velto"; }
    QString title() const { return "Velto"; }
    QString status() const { return "Active"; }
    int windowId() const { return 0; }
    QString none() const { return {}; }
    // The picture, read by whatever shows the icon: shown() follows each read.
    QString iconName() {
        noteShown();
        return icon_.name();
    }
    StatusNotifierPixmaps iconPixmap() {
        noteShown();
        return pixmaps_;
    }
    StatusNotifierPixmaps noPixmaps() const { return {}; }
    StatusNotifierToolTip toolTip() const { return {{}, {}, toolTip_, {}}; }
    bool itemIsMenu() const { return false; }
    // No menu: a click of either button opens the panel.
    QDBusObjectPath menu() const { return QDBusObjectPath("/NO_DBUSMENU"); }

public Q_SLOTS:
    Q_SCRIPTABLE void Activate(int x, int y);
    Q_SCRIPTABLE void SecondaryActivate(int x, int y);
    Q_SCRIPTABLE void ContextMenu(int x, int y);
    Q_SCRIPTABLE void Scroll(int delta, const QString& orientation);

Q_SIGNALS:
    Q_SCRIPTABLE void NewIcon();
    Q_SCRIPTABLE void NewToolTip();
    // The host was clicked on the icon, at the point on screen it gives (not on the bus).
    void activated(QPoint at);
    // Something on the bus read the picture (a host that shows the icon does), or clicked the icon; not on
    // the bus.
    void shown();

private:
    void noteShown();

    QIcon icon_;
    StatusNotifierPixmaps pixmaps_;
    QString toolTip_;
};

} // namespace velto

Q_DECLARE_METATYPE(velto::StatusNotifierPixmap)
Q_DECLARE_METATYPE(velto::StatusNotifierToolTip)
