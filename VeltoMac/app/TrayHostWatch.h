#pragma once

// Tells when an XEmbed tray may have turned up or gone, without polling: its manager announces itself with a
// MANAGER message on the root window and goes with the window that holds its selection. (The icon hears its
// StatusNotifier watcher and hosts come and go on its own bus.) While there is no tray, a slow look now and
// then covers a tray that says nothing.
//
// The X side listens on Qt's own connection, and says what it saw only once Qt has handled the same event:
// asked then, Qt knows of the tray what the event told.

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QTimer>
#include <cstdint>

namespace velto {

class TrayHostWatch : public QObject, private QAbstractNativeEventFilter {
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
    // The window that holds this screen's XEmbed tray selection now; 0 without one (or without X11).
    static uint32_t xembedTray();

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void announce();

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    // Listens for the end of the window that holds the tray selection now (none without an owner).
    void followTray();

    bool watching_ = false;
    bool backstop_ = false;
    // The X11 atoms of the manager message and of this screen's tray selection, and the window that holds
    // the selection; 0 without X11.
    uint32_t managerAtom_ = 0;
    uint32_t selectionAtom_ = 0;
    uint32_t trayWindow_ = 0;
    QTimer fallback_;
};

} // namespace velto
