#include "VeltoMac/app/TrayIcon.h"

#include "VeltoMac/app/StatusNotifierItem.h"
#include "VeltoMac/app/TrayHostWatch.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QVariantMap>
#include <QWidget>
#include <unistd.h>

namespace velto {

namespace {

constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";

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
            Q_EMIT owner_.activated();
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }

private:
    TrayIcon& owner_;
};

TrayIcon::TrayIcon(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , bus_(std::move(bus))
    , serviceName_(QString("org.kde.StatusNotifierItem-%1-1").arg(::getpid()))
    , item_(std::make_unique<StatusNotifierItem>()) {
    StatusNotifierItem::registerTypes();
    connect(item_.get(), &StatusNotifierItem::activated, this, &TrayIcon::activated);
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
    // A watcher that refused the item is not asked again; one that took its place is.
    if (watcher != registeredWith_) refused_ = false;
    if (!watcher.isEmpty() && !refused_) toBus(watcher);
    if (!watcher.isEmpty() && !refused_) {
        undock();
        setPlace(Place::bus);
        return;
    }
    withdraw();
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
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                                       "RegisterStatusNotifierItem");
    call << serviceName_;
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, watcher](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                // The answer of a watcher since replaced, or to an item since withdrawn, changes nothing.
                if (!done->isError() || registeredWith_ != watcher || !exported_) return;
                refused_ = true;
                follow();
            });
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
    notify << QString("Velto") << 0u << QString() << title << text << QStringList() << QVariantMap() << -1;
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(notify), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [fallBack](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        if (done->isError()) fallBack();
    });
}

} // namespace velto
