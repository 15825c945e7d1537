#pragma once

// The panel's Local Network card on Linux. Phones find this computer through multicast DNS, which the Avahi
// daemon answers; when the advertisement does not register, the card says which of the causes Linux can tell
// apart it is (the daemon not installed, switched off or stopped, or running but not publishing), names the
// fix, and offers a button only where one can act: starting a stopped daemon through systemd, which asks
// for an administrator's consent itself.
//
// Everything is asked over the system bus without blocking: the bus's own name list (is the daemon there)
// and systemd's unit file state. Connecting to the bus, which authenticates and may wait up to 25 s for a bus
// that does not answer, runs on a thread of the card's own. While the card is wanted, the cause is looked at
// again every few seconds, but only while a window that shows it is on screen: an idle tray application asks
// the bus nothing.

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velto {

class LocalNetworkCard : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    // The button's title; empty when there is nothing the button could do.
    Q_PROPERTY(QString actionTitle READ actionTitle NOTIFY changed)

public:
    enum class Cause {
        // There is no system bus to ask, which the daemon needs as well.
        noSystemBus,
        // systemd has no unit for it, or, where systemd does not answer, its program is not there.
        notInstalled,
        // Its unit is masked: nothing may start it until it is unmasked.
        masked,
        // Installed and startable, but not running.
        stopped,
        // Its program is there but it is not running, and no systemd answers that could start it.
        notRunning,
        // Running, yet the advertisement did not register: publishing is off or no network is up.
        notPublished,
    };

    struct Texts {
        std::string title;
        std::string detail;
        std::string action; // empty: no button
        bool operator==(const Texts&) const = default;
    };
    static Texts texts(Cause cause);

    struct Options {
        // The system bus; empty for the one the process would use.
        QString busAddress;
        int recheckMs = 5000;
        // Where the daemon's program may be installed; where none is, it is not installed.
        std::vector<std::string> daemonPrograms{"/usr/sbin/avahi-daemon", "/usr/local/sbin/avahi-daemon",
                                                "/sbin/avahi-daemon"};
    };

    explicit LocalNetworkCard(QObject* parent = nullptr);
    LocalNetworkCard(Options options, QObject* parent = nullptr);
    ~LocalNetworkCard() override;

    // Whether the panel shows the card: only then is the bus asked.
    void setWanted(bool wanted);
    bool wanted() const { return wanted_; }
    // A window the card is shown in. Once one is named, the card looks again only while one of them is on
    // screen, and at once when one comes up.
    void watchWindow(QWindow* window);
    bool rechecking() const { return recheck_.isActive(); }
    Cause cause() const { return cause_; }

    QString title() const;
    QString detail() const;
    QString actionTitle() const;

    // Starts the daemon now (systemd's StartUnit, with the desktop's consent prompt); the card then looks
    // again. Does nothing where there is no button.
    Q_INVOKABLE void act();

Q_SIGNALS:
    void changed();
    // After each look at the bus, whether or not the cause changed.
    void checked();

private:
    void check();
    // The questions of look `round`, on a connected bus.
    void ask(quint64 round);
    void settle(Cause cause);
    // What to say when the bus could not tell: whether the daemon's program is there decides it.
    Cause withoutAnswer() const;
    // Runs `done` with the reply of `call` on this thread, unless this object is gone first.
    void whenAnswered(const QDBusPendingCall& call, std::function<void(const QDBusMessage&)> done);
    QDBusMessage systemdCall(const char* method) const;
    bool connected() const;
    // Connects on the card's thread; the look under way goes on here once it is connected, or settles.
    void connectAway();
    bool onScreen() const;
    // Starts or stops the looks again to match what is wanted and on screen.
    void pace();

    Options options_;
    QString connectionName_;
    QTimer recheck_;
    QList<QPointer<QWindow>> windows_;
    Cause cause_ = Cause::notRunning;
    bool wanted_ = false;
    bool starting_ = false;
    QString startError_;
    // Counts looks; a reply to an older one is dropped.
    quint64 round_ = 0;
    // A connection is being made on `connector_`.
    bool connecting_ = false;
    std::thread connector_;
};

} // namespace velto
