#include "VeltoMac/app/TrayIcon.h"

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoMac/app/DesktopEntry.h"
#include "VeltoMac/app/ScreenArea.h"
#include "VeltoMac/app/StatusNotifierItem.h"
#include "VeltoMac/app/TrayHostWatch.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QVariantMap>
#include <QWidget>
#include <algorithm>
#include <fmt/core.h>
#include <unistd.h>

namespace velto {

namespace {

constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// However often a watcher is asked again, a call waits no longer than this.
constexpr std::chrono::milliseconds kLongestWait{TrayIcon::kCallTimeout * 16};
// A StatusNotifier host's own name on the bus, as Plasma's tray and the other hosts take it.
const char* const kHostPrefixes[] = {"org.kde.StatusNotifierHost-", "org.freedesktop.StatusNotifierHost-"};

bool isHostName(const QString& name) {
    return std::any_of(std::begin(kHostPrefixes), std::end(kHostPrefixes),
                       [&](const char* prefix) { return name.startsWith(QLatin1String(prefix)); });
}

const Logger kTrayLog{kMacSubsystem, "tray"};

// libdbus says NoReply when the call's timeout passed (and when the callee left without answering, which
// the next call tells apart).
bool timedOut(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
           name == "org.freedesktop.DBus.Error.TimedOut";
}

double seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

} // namespace

// The icon as an XEmbed tray holds it. Qt's X11 platform docks a window of this name in the tray (giving it
// the tray's visual, and showing it once embedded), as it does for its own tray icon.
class DockedTrayIcon final : public QWidget {
public:
    explicit DockedTrayIcon(TrayIcon& owner)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint)
        , owner_(owner) {
        setObjectName("QSystemTrayIconSys");
        setAttribute(Qt::WA_AlwaysShowToolTips);
        setAttribute(Qt::WA_QuitOnClose, false);
        setAttribute(Qt::WA_TranslucentBackground);
        const QSize size(22, 22);
        setGeometry(QRect(QPoint(0, 0), size));
        setMinimumSize(size);
        setMouseTracking(true);
        setToolTip(owner.toolTip());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        owner_.icon().paint(&painter, rect());
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)
            Q_EMIT owner_.activated(owner_.geometry().center());
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }

private:
    TrayIcon& owner_;
};

TrayIcon::TrayIcon(QDBusConnection bus, std::chrono::milliseconds callTimeout, QObject* parent,
                   std::chrono::milliseconds hostGrace)
    : QObject(parent)
    , bus_(std::move(bus))
    , callTimeout_(callTimeout)
    , serviceName_(QString("org.kde.StatusNotifierItem-%1-1").arg(::getpid()))
    , item_(std::make_unique<StatusNotifierItem>())
    , hostGrace_(hostGrace) {
    StatusNotifierItem::registerTypes();
    // The host gives the X server's pixels; (0, 0) is no point.
    connect(item_.get(), &StatusNotifierItem::activated, this,
            [this](QPoint at) { Q_EMIT activated(at.isNull() ? at : fromDevicePixels(at)); });
    connect(item_.get(), &StatusNotifierItem::shown, this, &TrayIcon::itemShown);
    hostWait_.setSingleShot(true);
    connect(&hostWait_, &QTimer::timeout, this, [this] { place(watcherOwner()); });
    if (bus_.isConnected()) {
        // A watcher that starts, leaves or is replaced, and hosts that come to it or go.
        watcherWatch_ = std::make_unique<QDBusServiceWatcher>(kWatcherService, bus_,
                                                              QDBusServiceWatcher::WatchForOwnerChange);
        connect(watcherWatch_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayIcon::follow);
        bus_.connect(kWatcherService, kWatcherPath, kWatcherService, "StatusNotifierHostRegistered", this,
                     SLOT(hostRegistered()));
        bus_.connect(kWatcherService, kWatcherPath, kWatcherService, "StatusNotifierHostUnregistered", this,
                     SLOT(hostUnregistered()));
        // Hosts that come and go, whatever their watcher says.
        bus_.connect("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameOwnerChanged", this, SLOT(nameOwnerChanged(QString, QString, QString)));
    }
    // Qt's X11 platform says when the tray it docks icons in went or another came, once it has taken note:
    // the icon is docked again then, as Qt's own is. (Qt's header names its native interface, a QObject,
    // without declaring it.)
    if (QGuiApplication::platformName() == "xcb")
        if (auto* native = QGuiApplication::platformNativeInterface())
            connect(reinterpret_cast<QObject*>(native), SIGNAL(systemTrayWindowChanged(QScreen*)), this,
                    SLOT(redock()));
}

TrayIcon::~TrayIcon() {
    // Its owner is going too: it hears of nothing.
    blockSignals(true);
    hide();
}

void TrayIcon::setIcon(const QIcon& icon) {
    icon_ = icon;
    item_->setIcon(icon);
    if (docked_) docked_->update();
}

void TrayIcon::setToolTip(const QString& text) {
    toolTip_ = text;
    item_->setToolTip(text);
    if (docked_) docked_->setToolTip(text);
}

void TrayIcon::show() {
    visible_ = true;
    follow();
}

void TrayIcon::hide() {
    visible_ = false;
    withdraw();
    registeredWith_.clear();
    refused_ = false;
    host_ = Host::unknown;
    hostWait_.stop();
    placed_ = false;
    undock();
    setPlace(Place::nowhere);
}

QRect TrayIcon::geometry() const {
    if (place_ != Place::xembed || !docked_) return {};
    return {docked_->mapToGlobal(QPoint(0, 0)), docked_->size()};
}

QString TrayIcon::watcherOwner() const {
    if (!bus_.isConnected() || !bus_.interface()) return {};
    const QDBusReply<QString> owner = bus_.interface()->serviceOwner(kWatcherService);
    return owner.isValid() ? owner.value() : QString();
}

void TrayIcon::follow() {
    if (!visible_) return;
    const QString watcher = watcherOwner();
    // A host may have come without the watcher saying so: asked again at each look.
    if (watcher == registeredWith_ && exported_ && host_ == Host::absent) askForHost();
    place(watcher);
}

void TrayIcon::place(const QString& watcher) {
    if (!visible_) return;
    // A watcher that refused the item is not asked again; one that took its place is.
    if (watcher != registeredWith_) {
        refused_ = false;
        host_ = Host::unknown;
    }
    if (!watcher.isEmpty() && !refused_) toBus(watcher);
    // Until the watcher says otherwise, a host shows its items: one seen, or for a while one it vouches for.
    const bool vouched = !watcher.isEmpty() && !refused_ && host_ != Host::absent;
    if (vouched && (hostWait_.isActive() || hostSeen())) {
        placed_ = true;
        undock();
        setPlace(Place::bus);
        return;
    }
    placed_ = true;
    if (vouched && !std::exchange(unseenSaid_, true))
        logToHub(kTrayLog,
                 "tray: the StatusNotifier watcher says a host shows the icon, but none is seen; the "
                 "icon waits registered, and the panel stays on screen");
    // A watcher without a host keeps the item for the host that comes.
    if (watcher.isEmpty() || refused_) withdraw();
    if (watcher.isEmpty()) registeredWith_.clear();
    // Without a bus host, the XEmbed tray there is now, if any.
    if (const uint32_t tray = TrayHostWatch::xembedTray()) {
        // Docked in a tray that took the place of the last one: a move too.
        if (dock(tray) && place_ == Place::xembed) Q_EMIT placeChanged();
        setPlace(Place::xembed);
    } else {
        undock();
        setPlace(Place::nowhere);
    }
}

void TrayIcon::toBus(const QString& watcher) {
    if (exported_ && registeredWith_ == watcher) return;
    registeredWith_ = watcher;
    if (!exported_) {
        exported_ = bus_.registerObject(kItemPath, item_.get(),
                                        QDBusConnection::ExportScriptableContents |
                                            QDBusConnection::ExportAllProperties);
        if (exported_ && !bus_.registerService(serviceName_)) withdraw();
        if (!exported_) {
            refused_ = true;
            return;
        }
    }
    ++registration_;
    registeredAt_ = std::chrono::steady_clock::now();
    host_ = Host::unknown;
    askingForHost_ = false;
    // What showed the last registration says nothing of this one. The icon was in a host, or is placed for
    // the first time: the watcher's word is taken for a while.
    itemShown_ = false;
    unseenSaid_ = false;
    if (place_ == Place::bus || !placed_)
        hostWait_.start(hostGrace_);
    else
        hostWait_.stop();
    ask({"RegisterStatusNotifierItem",
         kWatcherService,
         {serviceName_},
         "the icon's registration",
         [this](const QDBusMessage& reply) {
             const auto took = std::chrono::steady_clock::now() - registeredAt_;
             if (reply.type() == QDBusMessage::ErrorMessage) {
                 logToHub(kTrayLog, "tray: the StatusNotifier watcher refused the icon: " +
                                        reply.errorName().toStdString());
                 refused_ = true;
                 place(watcherOwner());
             } else if (took >= callTimeout_) {
                 logToHub(kTrayLog,
                          fmt::format("tray: the StatusNotifier watcher took the icon after {:.1f} s",
                                      seconds(took)));
             }
         },
         false},
        callTimeout_);
    askForHost();
}

void TrayIcon::ask(Question question, std::chrono::milliseconds timeout) {
    // To the watcher the item is registered with, not to whichever holds the name by then.
    QDBusMessage call =
        QDBusMessage::createMethodCall(registeredWith_, kWatcherPath, question.interface, question.method);
    call.setArguments(question.arguments);
    // A question that may not be asked twice (the watcher may still be answering the first: it would take
    // the item twice) is waited for as long as any, and the wait is said when a repeated one would be asked
    // again.
    const auto wait = question.repeatable ? timeout : kLongestWait;
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call, int(wait.count())), this);
    if (!question.repeatable && !question.waitingFor.empty()) {
        // Goes with the call.
        auto* waiting = new QTimer(pending);
        waiting->setSingleShot(true);
        connect(waiting, &QTimer::timeout, pending,
                [this, waiting, what = question.waitingFor, registration = registration_,
                 asked = std::chrono::steady_clock::now(), next = timeout]() mutable {
                    if (registration != registration_ || !exported_) return;
                    logToHub(kTrayLog,
                             fmt::format("tray: the StatusNotifier watcher has not answered {} in {:.0f} s; "
                                         "waiting for its answer",
                                         what, seconds(std::chrono::steady_clock::now() - asked)));
                    if (next * 2 < kLongestWait) waiting->start(next);
                    next *= 2;
                });
        waiting->start(timeout);
    }
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, question = std::move(question), timeout,
             registration = registration_](QDBusPendingCallWatcher* done) mutable {
                done->deleteLater();
                // An answer about an item since withdrawn, or registered again, changes nothing.
                if (registration != registration_ || !exported_) return;
                const QDBusMessage reply = done->reply();
                if (reply.type() == QDBusMessage::ErrorMessage && timedOut(reply)) {
                    const auto waited = question.repeatable ? timeout : kLongestWait;
                    if (!question.waitingFor.empty())
                        logToHub(kTrayLog, fmt::format("tray: the StatusNotifier watcher has not answered {} "
                                                       "in {:.0f} s; asking again",
                                                       question.waitingFor, seconds(waited)));
                    ask(std::move(question), std::min(timeout * 2, kLongestWait));
                    return;
                }
                question.answered(reply);
            });
}

void TrayIcon::askForHost() {
    if (std::exchange(askingForHost_, true)) return;
    ask({"Get",
         kProperties,
         {QString(kWatcherService), QString("IsStatusNotifierHostRegistered")},
         {},
         [this](const QDBusMessage& reply) {
             askingForHost_ = false;
             // A watcher that cannot say is taken at its word that a tray is there.
             if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
             const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
             if (value.typeId() != QMetaType::Bool) return;
             host_ = value.toBool() ? Host::present : Host::absent;
             place(watcherOwner());
         }},
        callTimeout_);
}

void TrayIcon::hostRegistered() {
    host_ = Host::present;
    follow();
}

void TrayIcon::hostUnregistered() {
    // Another host may still show the items: the watcher says.
    if (exported_) askForHost();
}

bool TrayIcon::hostSeen() const {
    if (itemShown_) return true;
    if (!bus_.isConnected() || !bus_.interface()) return false;
    const QDBusReply<QStringList> reply = bus_.interface()->registeredServiceNames();
    if (!reply.isValid()) return false;
    const QStringList names = reply.value();
    return std::any_of(names.begin(), names.end(), isHostName);
}

void TrayIcon::nameOwnerChanged(const QString& name, const QString&, const QString& newOwner) {
    if (!isHostName(name)) return;
    // What a host that left read says nothing of those still there.
    if (newOwner.isEmpty()) itemShown_ = false;
    follow();
}

void TrayIcon::itemShown() {
    if (!exported_ || std::exchange(itemShown_, true)) return;
    place(watcherOwner());
}

void TrayIcon::withdraw() {
    if (!std::exchange(exported_, false)) return;
    bus_.unregisterService(serviceName_);
    bus_.unregisterObject(kItemPath);
}

void TrayIcon::redock() {
    if (place_ != Place::xembed) return;
    undock();
    follow();
}

bool TrayIcon::dock(uint32_t tray) {
    // A tray that restarted is a new one: the window docked in the old one went back to the root window.
    if (docked_ && dockedIn_ == tray) return false;
    undock();
    dockedIn_ = tray;
    // Qt's X11 platform sends the dock request to the tray it found when it last looked for one, and looks
    // again only when asked whether there is a tray.
    QSystemTrayIcon::isSystemTrayAvailable();
    docked_ = std::make_unique<DockedTrayIcon>(*this);
    docked_->show();
    return true;
}

void TrayIcon::undock() {
    dockedIn_ = 0;
    if (!docked_) return;
    docked_->hide();
    docked_.reset();
}

void TrayIcon::setPlace(Place place) {
    if (std::exchange(place_, place) != place) Q_EMIT placeChanged();
}

void TrayIcon::showMessage(const QString& title, const QString& text) {
    const auto fallBack = [title, text] {
        auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    };
    if (!bus_.isConnected()) {
        fallBack();
        return;
    }
    QDBusMessage notify =
        QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "Notify");
    // The desktop groups the notification under the application's entry, with its icon.
    const QVariantMap hints{{"desktop-entry", QString(kDesktopEntryId)}};
    notify << QString("Velto") << 0u << QString(kDesktopIconName) << title << text << QStringList() << hints
           << -1;
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(notify), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [fallBack](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        if (done->isError()) fallBack();
    });
}

} // namespace velto
