#pragma once

// Tells when a system tray may have turned up, without polling: an XEmbed tray manager announces itself with
// a MANAGER message on the root window, and a StatusNotifier watcher or host registers on the session bus.
// A slow look now and then covers a host that says nothing.

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <memory>

class QDBusServiceWatcher;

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

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void announce();

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    bool watching_ = false;
    // The X11 atoms of the manager message and of this screen's tray selection; 0 without X11.
    uint32_t managerAtom_ = 0;
    uint32_t selectionAtom_ = 0;
    std::unique_ptr<QDBusServiceWatcher> bus_;
    QTimer fallback_;
};

} // namespace velto
