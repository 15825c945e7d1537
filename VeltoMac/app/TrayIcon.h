#pragma once

// The tray icon, in whichever tray the desktop has now: a StatusNotifierItem while a watcher runs on the
// session bus and has taken it, otherwise a window docked in the XEmbed tray, otherwise nowhere. Qt's
// QSystemTrayIcon picks one kind at the first look of the process and keeps it: its bus item cannot dock in
// an XEmbed tray once the watcher has gone, and its XEmbed icon never shows on a desktop that hosts only bus
// items that came later. Here the icon goes where a tray is each time follow() looks.

#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>
#include <cstdint>
#include <memory>

namespace velto {

class StatusNotifierItem;
class DockedTrayIcon;

class TrayIcon : public QObject {
    Q_OBJECT

public:
    enum class Place { nowhere, bus, xembed };

    explicit TrayIcon(QDBusConnection bus, QObject* parent = nullptr);
    ~TrayIcon() override;

    void setIcon(const QIcon& icon);
    const QIcon& icon() const { return icon_; }
    void setToolTip(const QString& text);
    const QString& toolTip() const { return toolTip_; }

    // Shows the icon in the tray there is, and follows() from then on.
    void show();
    void hide();
    bool isVisible() const { return visible_; }
    // Where the icon is now. A bus item counts from its registration until the watcher refuses it or goes.
    Place place() const { return place_; }
    // On screen, while an XEmbed tray holds it; invalid otherwise (a bus item's host draws it).
    QRect geometry() const;
    // Looks again at which trays there are and moves the icon where one takes it; placeChanged() when that
    // is elsewhere.
    void follow();

    // A passing message: a desktop notification, or a small window where no notification service answers.
    void showMessage(const QString& title, const QString& text);

Q_SIGNALS:
    // A click on the icon, in either tray.
    void activated();
    void placeChanged();

private Q_SLOTS:
    void redock();

private:
    friend class DockedTrayIcon;

    // The watcher's owner on the bus now; empty when there is none (or no bus).
    QString watcherOwner() const;
    // Exports the item and registers it with `watcher`, unless that was done.
    void toBus(const QString& watcher);
    // Takes the item off the bus.
    void withdraw();
    // Docks the icon in `tray`; false when it was docked there already.
    bool dock(uint32_t tray);
    void undock();
    void setPlace(Place place);

    QDBusConnection bus_;
    QString serviceName_;
    std::unique_ptr<StatusNotifierItem> item_;
    bool exported_ = false;
    // The watcher the item was last registered with, and whether it refused it.
    QString registeredWith_;
    bool refused_ = false;
    std::unique_ptr<DockedTrayIcon> docked_;
    // The XEmbed tray the docked window was made for.
    uint32_t dockedIn_ = 0;
    QIcon icon_;
    QString toolTip_;
    bool visible_ = false;
    Place place_ = Place::nowhere;
};

} // namespace velto
