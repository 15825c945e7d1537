#pragma once

// The tray icon, in whichever tray the desktop has now: a StatusNotifierItem while a watcher runs on the
// session bus and has taken it, otherwise a window docked in the XEmbed tray, otherwise nowhere. Qt's
// QSystemTrayIcon picks one kind at the first look of the process and keeps it: its bus item cannot dock in
// an XEmbed tray once the watcher has gone, and its XEmbed icon never shows on a desktop that hosts only bus
// items that came later. Here the icon goes where a tray is each time follow() looks.

#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

class QDBusMessage;

namespace velto {

class StatusNotifierItem;
class DockedTrayIcon;

class TrayIcon : public QObject {
    Q_OBJECT

public:
    enum class Place { nowhere, bus, xembed };

    // How long a call to the watcher waits for its answer: libdbus's own default. A watcher that has not
    // answered by then may still (one busy starting the desktop): it is asked again, with twice the wait;
    // the registration, which the watcher may still be making, is not sent again but waited for.
    static constexpr std::chrono::milliseconds kCallTimeout{25'000};
    // How long the watcher's word that a host shows the icon is taken without a host seen (its name on the
    // bus, or a read of the icon's picture), at a start or while the icon was in a bus host: past it the
    // icon may show nowhere (kded's watcher says so with no tray at all), and the panel is kept on screen.
    static constexpr std::chrono::milliseconds kHostGrace{5'000};
    // How long the first showing waits for the bus to say which watcher there is: the start's one wait on
    // the bus, a moment before anything of Velto is on screen.
    static constexpr std::chrono::milliseconds kFirstLook{500};

    // `busAddress` is that of `bus`, where hosts are followed; the session bus's when empty.
    explicit TrayIcon(QDBusConnection bus, std::chrono::milliseconds callTimeout = kCallTimeout,
                      QObject* parent = nullptr, std::chrono::milliseconds hostGrace = kHostGrace,
                      std::string busAddress = {});
    ~TrayIcon() override;

    void setIcon(const QIcon& icon);
    const QIcon& icon() const { return icon_; }
    void setToolTip(const QString& text);
    const QString& toolTip() const { return toolTip_; }

    // Shows the icon in the tray there is, and follows() from then on.
    void show();
    void hide();
    bool isVisible() const { return visible_; }
    // Where the icon is now. A bus item counts from its registration until the watcher refuses it, says no
    // host shows its items, or goes; a watcher that does not answer yet has not refused. A watcher's word
    // that a host shows it counts where a host is seen: a StatusNotifierHost's name on the bus, or something
    // that read the icon's picture or clicked it; where none is, past a short while, the icon is placed as
    // with no host (registered still, for the host that comes).
    Place place() const { return place_; }
    // On screen, while an XEmbed tray holds it; invalid otherwise (a bus item's host draws it).
    QRect geometry() const;
    // Looks again at which trays there are and moves the icon where one takes it; placeChanged() when that
    // is elsewhere. What the bus holds is known from its signals and from answers asked for without
    // waiting: nothing here waits on the bus.
    void follow();
    // Whether the bus has said which watcher there is (or there is no bus): until then the icon is placed
    // nowhere, and that says nothing yet. The first show() waits kFirstLook for it.
    bool knowsWatcher() const { return watcherKnown_; }

    // A passing message: a desktop notification, or a small window where no notification service answers.
    void showMessage(const QString& title, const QString& text);

Q_SIGNALS:
    // A click on the icon, in either tray, at the point on screen the tray gives for it; a tray that gives
    // (0, 0) gives none.
    void activated(QPoint at);
    void placeChanged();
    // The bus has first said which watcher there is, and the icon went where that takes it.
    void watcherKnown();

private Q_SLOTS:
    void redock();
    void hostRegistered();
    void hostUnregistered();
    void watcherOwnerChanged(const QString& owner);
    void itemShown();

private:
    friend class DockedTrayIcon;

    // Whether a StatusNotifier host shows the watcher's items, as far as the watcher said.
    enum class Host { unknown, present, absent };
    // A call to the watcher the item is registered with, and what to do with its answer.
    struct Question {
        QString method;
        QString interface;
        QVariantList arguments;
        // What the log names as not answered each time the call is asked again; nothing is said when empty.
        std::string waitingFor;
        std::function<void(const QDBusMessage&)> answered;
        // Whether the call may be sent again when its answer is late; one that may not is waited for.
        bool repeatable = true;
    };

    // A host's name came onto the bus, or went.
    void hostChanged(const QString& name, bool present);
    // Moves the icon where a tray takes it, given the watcher there is now.
    void place(const QString& watcher);
    // Exports the item and registers it with `watcher`, unless that was done.
    void toBus(const QString& watcher);
    // Asks the watcher the item is registered with, for as long as it is: a call that times out cannot tell,
    // so it is asked again with twice the wait.
    void ask(Question question, std::chrono::milliseconds timeout);
    void askForHost();
    // Whether a host is seen showing the icon: one's name on the bus, or a read of the icon since it was
    // registered. From what the bus told already.
    bool hostSeen() const;
    // Takes the item off the bus.
    void withdraw();
    // Docks the icon in `tray`; false when it was docked there already.
    bool dock(uint32_t tray);
    void undock();
    void setPlace(Place place);

    QDBusConnection bus_;
    std::chrono::milliseconds callTimeout_;
    QString serviceName_;
    std::unique_ptr<StatusNotifierItem> item_;
    bool exported_ = false;
    // The watcher the item was last registered with, whether it refused it, and whether a host shows it.
    QString registeredWith_;
    bool refused_ = false;
    Host host_ = Host::unknown;
    bool askingForHost_ = false;
    // Whether the item was read or clicked since it was registered, and for how long a host not seen is
    // waited for.
    bool itemShown_ = false;
    std::chrono::milliseconds hostGrace_;
    QTimer hostWait_;
    bool placed_ = false;
    bool unseenSaid_ = false;
    // Counts registrations, so that the answers of one withdrawn since change nothing.
    uint64_t registration_ = 0;
    // When the registration was sent, for the log.
    std::chrono::steady_clock::time_point registeredAt_;
    class BusNames;
    std::unique_ptr<BusNames> busNames_;
    // The watcher's owner on the bus, empty with none, once the bus said; the hosts' names on it.
    QString watcherOwner_;
    bool watcherKnown_ = false;
    bool askedAtShow_ = false;
    std::set<QString> hosts_;
    std::unique_ptr<DockedTrayIcon> docked_;
    // The XEmbed tray the docked window was made for.
    uint32_t dockedIn_ = 0;
    QIcon icon_;
    QString toolTip_;
    bool visible_ = false;
    Place place_ = Place::nowhere;
};

} // namespace velto
