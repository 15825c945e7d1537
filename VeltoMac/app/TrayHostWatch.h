#pragma once

// Tells when a system tray may have turned up or gone, without polling: an XEmbed tray manager announces
// itself with a MANAGER message on the root window and goes with the window that holds its selection, and a
// StatusNotifier watcher or host registers on the session bus, and the watcher leaves it. While there is no
// tray, a slow look now and then covers a host that says nothing.
//
// The X side listens on a connection of its own, so the event masks it asks for never replace those Qt's own
// connection keeps on the same windows.

#include <QObject>
#include <QTimer>
#include <memory>

class QDBusServiceWatcher;
class QSocketNotifier;

namespace velto {

class TrayHostWatch : public QObject {
    Q_OBJECT

public:
    // The backstop's period.
    static constexpr int fallbackMilliseconds = 30'000;

    explicit TrayHostWatch(QObject* parent = nullptr);
    ~TrayHostWatch() override;

    // Starts or stops listening; `changed` follows a start while something may have changed.
    void start();
    void stop();
    bool isWatching() const { return watching_; }
    // Whether the slow look runs while watching: wanted only while there is no tray.
    void setBackstop(bool on);

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void announce();

private:
    void read();
    // Listens for the end of the window that holds the tray selection now (none without an owner).
    void followTray();

    bool watching_ = false;
    bool backstop_ = false;
    // The private connection (an Xlib Display), the atoms of the manager message and of this screen's tray
    // selection, and the window followed.
    void* display_ = nullptr;
    unsigned long managerAtom_ = 0;
    unsigned long selectionAtom_ = 0;
    unsigned long trayWindow_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QDBusServiceWatcher> bus_;
    QTimer fallback_;
};

} // namespace velto
