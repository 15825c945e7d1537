#pragma once

// Tells when the panel behind an XEmbed tray icon may have changed colour, without polling: another tray
// manager takes over (its MANAGER message on the root window), the manager changes what it tells its icons
// about its look (_NET_SYSTEM_TRAY_COLORS, _NET_SYSTEM_TRAY_VISUAL; trays update these as their style
// changes), or the desktop's theme changes (the XSETTINGS manager's settings, or a new XSETTINGS manager).
//
// It listens on an X connection of its own, so the event masks it asks for never replace those Qt's own
// connection keeps on the same windows.

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace velto {

class TrayPanelWatch : public QObject {
    Q_OBJECT

public:
    explicit TrayPanelWatch(QObject* parent = nullptr);
    ~TrayPanelWatch() override;

    // Starts listening on the application's X display; does nothing without one or when already started.
    void start();
    bool isWatching() const { return display_ != nullptr; }

Q_SIGNALS:
    void changed();

private:
    struct Atoms;
    void read();
    // Listens for property changes of the selection's owner, which becomes `window` (0 without an owner).
    void follow(unsigned long selection, unsigned long& window);

    // The private connection (an Xlib Display), its atoms and the two windows followed.
    void* display_ = nullptr;
    std::unique_ptr<Atoms> atoms_;
    unsigned long trayWindow_ = 0;
    unsigned long settingsWindow_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace velto
