#include "VeltoMac/app/TrayIcon.h"

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoMac/app/DesktopEntry.h"
#include "VeltoMac/app/ScreenArea.h"
#include "VeltoMac/app/StatusNotifierItem.h"
#include "VeltoMac/app/TrayHostWatch.h"
#include "platform/linux/dbus/SessionBusLoss.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QVariantMap>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <fmt/core.h>
#include <gio/gio.h>
#include <iterator>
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
// The names those and the watcher's are among, as the bus filters NameOwnerChanged for a subscriber
// (arg0namespace): the bus's every other name change (a program that connects or leaves) never reaches this
// process.
const char* const kNamespaces[] = {"org.kde", "org.freedesktop"};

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

// The D-Bus name of the error a peer answered; empty for any other failure.
std::string remoteError(const GError* error) {
    gchar* name = error ? g_dbus_error_get_remote_error(error) : nullptr;
    std::string text = name ? name : "";
    g_free(name);
    return text;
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

// Who holds the watcher's name and the StatusNotifier hosts' names on the bus, followed on a GDBus
// connection of its own to the same bus. QtDBus 6.4 follows NameOwnerChanged only for one name or for all
// (every program that connects or leaves would wake the GUI thread), and each name it follows it takes back
// at the end together with a rule for the bus's own name it never added; GDBus has the bus filter by the
// names' namespace. Everything here happens on the thread that made it (its main context, which Qt's event
// loop runs) and nothing waits: the connection is made, the names asked for and their changes heard
// asynchronously.
class TrayIcon::BusNames {
public:
    struct Told {
        // The watcher's owner, empty with none: first as the bus answers, then at each change.
        std::function<void(const QString&)> watcher;
        // Each host name that comes (true) or goes, and those there at first.
        std::function<void(const QString&, bool)> host;
    };

    BusNames(const std::string& address, Told told)
        : told_(std::move(told))
        , cancel_(g_cancellable_new()) {
        g_dbus_connection_new_for_address(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel_, &BusNames::connected, new Pending{alive_});
    }
    ~BusNames() {
        // Answers still under way find nobody: their callbacks hold only `alive_`.
        *alive_ = nullptr;
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
        if (!connection_) return;
        for (const guint id : subscriptions_)
            if (id) g_dbus_connection_signal_unsubscribe(connection_, id);
        g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
        g_object_unref(connection_);
    }
    BusNames(const BusNames&) = delete;
    BusNames& operator=(const BusNames&) = delete;

private:
    struct Pending {
        std::shared_ptr<BusNames*> alive;
    };

    void ask(const char* method, GVariant* arguments, const GVariantType* answer, GAsyncReadyCallback done) {
        g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", method, arguments, answer, G_DBUS_CALL_FLAGS_NONE, -1,
                               cancel_, done, new Pending{alive_});
    }

    // The reply to a call of `ask`, and who asked, if still there.
    static std::pair<GVariant*, BusNames*> answer(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        const bool noOwner = remoteError(error) == "org.freedesktop.DBus.Error.NameHasNoOwner";
        if (error) g_error_free(error);
        BusNames* self = *pending->alive;
        // No owner is an answer too; any other failure is none.
        if (!reply && noOwner) reply = g_variant_ref_sink(g_variant_new("(s)", ""));
        if (!self && reply) {
            g_variant_unref(reply);
            reply = nullptr;
        }
        return {reply, self};
    }

    static void connected(GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        BusNames* self = *pending->alive;
        if (connection && !self) g_object_unref(connection);
        if (!self) return;
        // Without a bus there is no watcher.
        if (!connection) {
            self->toldWatcher_ = true;
            self->told_.watcher({});
            return;
        }
        self->connection_ = connection;
        std::size_t i = 0;
        for (const char* names : kNamespaces)
            self->subscriptions_[i++] = g_dbus_connection_signal_subscribe(
                connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                "/org/freedesktop/DBus", names, G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
                &BusNames::ownerChanged, self, nullptr);
        // After the subscriptions, on the same connection: no change falls between an answer and them.
        self->ask("GetNameOwner", g_variant_new("(s)", kWatcherService), G_VARIANT_TYPE("(s)"),
                  [](GObject* source, GAsyncResult* result, gpointer data) {
                      const auto [reply, self] = answer(source, result, data);
                      if (!reply) return;
                      const gchar* owner = nullptr;
                      g_variant_get(reply, "(&s)", &owner);
                      const QString watcher = QString::fromUtf8(owner);
                      g_variant_unref(reply);
                      // A change heard since is newer than this answer.
                      if (!std::exchange(self->toldWatcher_, true)) self->told_.watcher(watcher);
                  });
        self->ask("ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                  [](GObject* source, GAsyncResult* result, gpointer data) {
                      const auto [reply, self] = answer(source, result, data);
                      if (!reply) return;
                      GVariantIter* names = nullptr;
                      g_variant_get(reply, "(as)", &names);
                      std::vector<QString> hosts;
                      const gchar* name = nullptr;
                      while (g_variant_iter_next(names, "&s", &name))
                          if (isHostName(QString::fromUtf8(name))) hosts.push_back(QString::fromUtf8(name));
                      g_variant_iter_free(names);
                      g_variant_unref(reply);
                      for (const QString& host : hosts)
                          self->told_.host(host, true);
                  });
    }

    static void ownerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
        auto* self = static_cast<BusNames*>(data);
        const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
        const QString changed = QString::fromUtf8(name);
        if (changed == kWatcherService) {
            self->toldWatcher_ = true;
            self->told_.watcher(QString::fromUtf8(newOwner));
        } else if (isHostName(changed)) {
            self->told_.host(changed, newOwner && *newOwner);
        }
    }

    Told told_;
    const std::shared_ptr<BusNames*> alive_ = std::make_shared<BusNames*>(this);
    GCancellable* cancel_;
    GDBusConnection* connection_ = nullptr;
    guint subscriptions_[std::size(kNamespaces)] = {};
    bool toldWatcher_ = false;
};

TrayIcon::TrayIcon(QDBusConnection bus, std::chrono::milliseconds callTimeout, QObject* parent,
                   std::chrono::milliseconds hostGrace, std::string busAddress)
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
    connect(&hostWait_, &QTimer::timeout, this, [this] { place(watcherOwner_); });
    if (bus_.isConnected()) {
        // Hosts that come to the watcher or go.
        bus_.connect(kWatcherService, kWatcherPath, kWatcherService, "StatusNotifierHostRegistered", this,
                     SLOT(hostRegistered()));
        bus_.connect(kWatcherService, kWatcherPath, kWatcherService, "StatusNotifierHostUnregistered", this,
                     SLOT(hostUnregistered()));
        // A watcher that starts, leaves or is replaced, and hosts that come and go whatever it says.
        // Found as every binding here finds it: a systemd user bus may be named by no variable.
        if (busAddress.empty()) busAddress = SessionBusLoss::sessionAddress();
        if (!busAddress.empty())
            busNames_ = std::make_unique<BusNames>(
                busAddress,
                BusNames::Told{[this](const QString& owner) { watcherOwnerChanged(owner); },
                               [this](const QString& name, bool present) { hostChanged(name, present); }});
        else
            watcherKnown_ = true;
    } else {
        watcherKnown_ = true;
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
    busNames_.reset();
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
    // At the first showing the start waits a moment for the bus's word, so that whatever stands in for a
    // missing tray is on screen as the start goes on; a bus that does not answer by then is followed as it
    // answers.
    if (!watcherKnown_ && bus_.isConnected() && !std::exchange(askedAtShow_, true)) {
        QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "GetNameOwner");
        ask << QString(kWatcherService);
        const QDBusMessage reply = bus_.call(ask, QDBus::Block, int(kFirstLook.count()));
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            watcherOwnerChanged(reply.arguments().first().toString());
        else if (reply.errorName() == "org.freedesktop.DBus.Error.NameHasNoOwner")
            watcherOwnerChanged({});
        return;
    }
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

void TrayIcon::watcherOwnerChanged(const QString& owner) {
    watcherOwner_ = owner;
    const bool first = !std::exchange(watcherKnown_, true);
    follow();
    if (first) Q_EMIT watcherKnown();
}

void TrayIcon::follow() {
    // Where the icon goes waits for the bus's word of the watcher, asked without waiting.
    if (!visible_ || !watcherKnown_) return;
    const QString watcher = watcherOwner_;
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
                 place(watcherOwner_);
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
             place(watcherOwner_);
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
    return itemShown_ || !hosts_.empty();
}

void TrayIcon::hostChanged(const QString& name, bool present) {
    if (present) {
        if (!hosts_.insert(name).second) return;
    } else {
        if (!hosts_.erase(name)) return;
        // What a host that left read says nothing of those still there.
        itemShown_ = false;
    }
    follow();
}

void TrayIcon::itemShown() {
    if (!exported_ || std::exchange(itemShown_, true)) return;
    place(watcherOwner_);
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
