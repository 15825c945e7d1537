#include "VeltoMac/app/LocalNetworkCard.h"

#include "platform/linux/dbus/BusAddress.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <algorithm>
#include <chrono>
#include <filesystem>

namespace velto {

namespace {

constexpr const char* kAvahiName = "org.freedesktop.Avahi";
constexpr const char* kUnit = "avahi-daemon.service";
constexpr int kQuestionTimeoutMs = 2000;
// A bus that does not greet a new connection within this is taken as not there; it also bounds how long the
// card can hold up its own end.
constexpr std::chrono::milliseconds kGreetingTimeout{2000};
// Long enough for someone to type a password into the consent prompt.
constexpr int kStartTimeoutMs = 180'000;

// Errors that say the unit file does not exist, as against systemd not answering.
bool meansNoUnit(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == "org.freedesktop.DBus.Error.FileNotFound" || name == "org.freedesktop.systemd1.NoSuchUnit";
}

} // namespace

LocalNetworkCard::Texts LocalNetworkCard::texts(Cause cause) {
    const std::string why = "Your iPhone cannot find this computer without it. ";
    switch (cause) {
    case Cause::noSystemBus:
        return {"The system bus is not running",
                why + "avahi-daemon announces this computer through D-Bus's system bus, and none answers. "
                      "Bluetooth, and locking the screen or setting the brightness through logind, are off "
                      "too. Velto takes them up again once the bus is back; start it as root with:\n"
                      "systemctl start dbus",
                {}};
    case Cause::notInstalled:
        return {
            "avahi-daemon is not installed", why + "Install it as root with:\napt install avahi-daemon", {}};
    case Cause::masked:
        return {"avahi-daemon is switched off",
                why + "It is masked; turn it back on as root with:\nsystemctl unmask avahi-daemon\nsystemctl "
                      "enable --now avahi-daemon",
                {}};
    case Cause::stopped:
        return {
            "avahi-daemon is not running",
            why + "To have it start at every boot as well, run as root:\nsystemctl enable --now avahi-daemon",
            "Start avahi-daemon"};
    case Cause::notRunning:
        return {
            "avahi-daemon is not running", why + "Start it as root with:\nservice avahi-daemon start", {}};
    case Cause::notPublished:
        break;
    }
    return {
        "Multicast DNS is blocked",
        "avahi-daemon runs but did not announce Velto, so your iPhone cannot find this computer. Check "
        "that publishing is allowed in /etc/avahi/avahi-daemon.conf and that this computer is on a network.",
        {}};
}

LocalNetworkCard::LocalNetworkCard(QObject* parent)
    : LocalNetworkCard(Options{}, parent) {}

LocalNetworkCard::LocalNetworkCard(Options options, QObject* parent)
    : QObject(parent)
    , options_(std::move(options))
    , connectionName_(QString("velto-local-network-%1").arg(quintptr(this), 0, 16)) {
    if (options_.busAddress.isEmpty())
        options_.busAddress = QString::fromStdString(busaddress::defaultAddress(busaddress::Bus::system));
    cause_ = withoutAnswer();
    recheck_.setInterval(options_.recheckMs);
    connect(&recheck_, &QTimer::timeout, this, &LocalNetworkCard::check);
}

LocalNetworkCard::~LocalNetworkCard() {
    // A connection under way cannot be cut short: a bus that does not answer is given up within the
    // greeting's timeout.
    if (connector_.joinable()) connector_.join();
    QDBusConnection::disconnectFromBus(connectionName_);
}

void LocalNetworkCard::setWanted(bool wanted) {
    if (wanted == wanted_) return;
    wanted_ = wanted;
    if (!wanted_) {
        ++round_; // an answer still on its way is of no use now
    } else {
        startError_.clear();
        check();
    }
    pace();
}

void LocalNetworkCard::watchWindow(QWindow* window) {
    if (!window || windows_.contains(window)) return;
    windows_.append(window);
    connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
        // What the user is about to read is looked at afresh.
        if (visible && wanted_ && !recheck_.isActive()) check();
        pace();
    });
    connect(window, &QObject::destroyed, this, [this, window] {
        windows_.removeIf([window](const QPointer<QWindow>& w) { return !w || w.data() == window; });
        pace();
    });
    pace();
}

bool LocalNetworkCard::onScreen() const {
    // A card no window was named for is taken as shown.
    if (windows_.isEmpty()) return true;
    return std::any_of(windows_.begin(), windows_.end(),
                       [](const QPointer<QWindow>& w) { return w && w->isVisible(); });
}

void LocalNetworkCard::pace() {
    if (wanted_ && onScreen()) {
        if (!recheck_.isActive()) recheck_.start();
    } else {
        recheck_.stop();
    }
}

QString LocalNetworkCard::title() const {
    return QString::fromStdString(texts(cause_).title);
}

QString LocalNetworkCard::detail() const {
    QString detail = QString::fromStdString(texts(cause_).detail);
    if (!startError_.isEmpty()) detail += "\nStarting it failed: " + startError_;
    return detail;
}

QString LocalNetworkCard::actionTitle() const {
    const auto action = QString::fromStdString(texts(cause_).action);
    return starting_ && !action.isEmpty() ? QString("Starting avahi-daemon\u2026") : action;
}

bool LocalNetworkCard::connected() const {
    return QDBusConnection(connectionName_).isConnected();
}

void LocalNetworkCard::connectAway() {
    if (connecting_) return;
    connecting_ = true;
    if (connector_.joinable()) connector_.join(); // the one before, which has ended
    // Owned by this card, which joins it before it goes; it touches nothing of the card but its queue.
    connector_ = std::thread([this, address = options_.busAddress, name = connectionName_] {
        // Not reached yet, or the bus went away: a fresh connection. Qt holds a lock of every connection's
        // while it makes one, so the bus is first asked to answer on a connection of our own.
        QDBusConnection::disconnectFromBus(name);
        const bool reached = busaddress::answers(address.toStdString(), kGreetingTimeout) &&
                             QDBusConnection::connectToBus(address, name).isConnected();
        QMetaObject::invokeMethod(
            this,
            [this, reached] {
                connecting_ = false;
                if (!wanted_) return;
                if (reached)
                    ask(round_);
                else
                    settle(Cause::noSystemBus);
            },
            Qt::QueuedConnection);
    });
}

QDBusMessage LocalNetworkCard::systemdCall(const char* method) const {
    return QDBusMessage::createMethodCall("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                          "org.freedesktop.systemd1.Manager", method);
}

void LocalNetworkCard::whenAnswered(const QDBusPendingCall& call,
                                    std::function<void(const QDBusMessage&)> done) {
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                done(w->reply());
            });
}

void LocalNetworkCard::check() {
    const quint64 round = ++round_;
    // While a connection is being made, the connection that comes of it looks.
    if (connecting_) return;
    if (connected())
        ask(round);
    else
        connectAway();
}

void LocalNetworkCard::ask(quint64 round) {
    QDBusConnection bus(connectionName_);
    auto hasOwner = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner");
    hasOwner << QString(kAvahiName);
    whenAnswered(bus.asyncCall(hasOwner, kQuestionTimeoutMs), [this, round](const QDBusMessage& reply) {
        if (round != round_) return;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            settle(withoutAnswer());
            return;
        }
        if (reply.arguments().front().toBool()) {
            settle(Cause::notPublished);
            return;
        }
        auto state = systemdCall("GetUnitFileState");
        state << QString(kUnit);
        whenAnswered(QDBusConnection(connectionName_).asyncCall(state, kQuestionTimeoutMs),
                     [this, round](const QDBusMessage& reply) {
                         if (round != round_) return;
                         if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                             settle(meansNoUnit(reply) ? Cause::notInstalled : withoutAnswer());
                             return;
                         }
                         settle(reply.arguments().front().toString().startsWith("masked") ? Cause::masked
                                                                                          : Cause::stopped);
                     });
    });
}

LocalNetworkCard::Cause LocalNetworkCard::withoutAnswer() const {
    std::error_code ignored;
    for (const auto& program : options_.daemonPrograms)
        if (std::filesystem::exists(program, ignored)) return Cause::notRunning;
    return Cause::notInstalled;
}

void LocalNetworkCard::settle(Cause cause) {
    const bool change = cause != cause_;
    cause_ = cause;
    if (cause_ != Cause::stopped) startError_.clear();
    if (change) Q_EMIT changed();
    Q_EMIT checked();
}

void LocalNetworkCard::act() {
    if (starting_ || connecting_ || cause_ != Cause::stopped || !connected()) return;
    auto start = systemdCall("StartUnit");
    start << QString(kUnit) << QString("replace");
    start.setInteractiveAuthorizationAllowed(true);
    starting_ = true;
    startError_.clear();
    Q_EMIT changed();
    whenAnswered(QDBusConnection(connectionName_).asyncCall(start, kStartTimeoutMs),
                 [this](const QDBusMessage& reply) {
                     starting_ = false;
                     if (reply.type() == QDBusMessage::ErrorMessage) startError_ = reply.errorMessage();
                     Q_EMIT changed();
                     if (wanted_) check();
                 });
}

} // namespace velto
