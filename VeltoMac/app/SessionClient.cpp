#include "VeltoMac/app/SessionClient.h"

#include "VeltoMac/app/DesktopEntry.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QSessionManager>
#include <X11/ICE/ICElib.h>
#include <cstdlib>
#include <poll.h>

namespace velto {

namespace {

const QString kGnomeService = QStringLiteral("org.gnome.SessionManager");
const QString kGnomeClientInterface = QStringLiteral("org.gnome.SessionManager.ClientPrivate");

void watchIce(IceConn connection, IcePointer client, Bool opening, IcePointer*) {
    static_cast<SessionClient*>(client)->noteIceConnection(connection, opening);
}

// Set while Velto quits the event loop itself: QCoreApplication::quit sends its Quit event at once on the GUI
// thread.
bool quittingOurselves = false;

} // namespace

SessionClient::SessionClient(std::function<void(const std::string&)> ended)
    : ended_(std::move(ended)) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    app->installEventFilter(this);
    // Qt asks on every SaveYourself, the first one as Velto joins the session included; the hint goes with
    // its answer.
    connect(app, &QGuiApplication::saveStateRequest, this, &SessionClient::asksNoRestart,
            Qt::DirectConnection);
    connect(app, &QGuiApplication::commitDataRequest, this, &SessionClient::asksNoRestart,
            Qt::DirectConnection);
    // A session id is what Qt's XSMP connection got from the manager: with one, XSMP tells the end.
    if (app->sessionId().isEmpty()) {
        registerWithGnome();
        return;
    }
    // Told at once of the connections already open: Qt's is the process's only ICE connection.
    IceAddConnectionWatch(watchIce, this);
}

SessionClient::~SessionClient() {
    IceRemoveConnectionWatch(watchIce, this);
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void SessionClient::noteIceConnection(void* connection, bool opening) {
    if (opening)
        ice_ = connection;
    else if (ice_ == connection)
        ice_ = nullptr;
}

void SessionClient::hearWhatWaits() {
    // What Qt would read at its loop's next turn, read now through Qt's own handling of it (a Die comes here
    // as its Quit event). Bounded: a manager that keeps talking is not waited on.
    for (int i = 0; i < 8 && ice_ && !told_; ++i) {
        auto* connection = static_cast<IceConn>(ice_);
        pollfd waiting{IceConnectionNumber(connection), POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0) return;
        if (IceProcessMessages(connection, nullptr, nullptr) != IceProcessMessagesSuccess) return;
    }
}

void SessionClient::quitEventLoop() {
    quittingOurselves = true;
    QCoreApplication::quit();
    quittingOurselves = false;
}

bool SessionClient::eventFilter(QObject* watched, QEvent* event) {
    if (watched != QCoreApplication::instance() || event->type() != QEvent::Quit || quittingOurselves)
        return QObject::eventFilter(watched, event);
    // The session manager's Die: Velto stops its own way, which quits the loop once it is asked to stop.
    end("the session manager asked Velto to leave (XSMP Die)");
    return true;
}

void SessionClient::asksNoRestart(QSessionManager& manager) {
    manager.setRestartHint(QSessionManager::RestartNever);
}

void SessionClient::registerWithGnome() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kGnomeService, QStringLiteral("/org/gnome/SessionManager"),
                                       kGnomeService, QStringLiteral("RegisterClient"));
    // gnome-session hands an autostarted program its startup id; it is not passed on to what Velto starts.
    const char* startupId = std::getenv("DESKTOP_AUTOSTART_ID");
    call << QString::fromLatin1(kDesktopEntryId) << QString::fromLocal8Bit(startupId ? startupId : "");
    // Nothing is started for it: where gnome-session is not there, Velto is no client of it.
    call.setAutoStartService(false);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answered) {
        answered->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *answered;
        if (reply.isError()) return;
        gnomeClient_ = reply.value().path();
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.connect(kGnomeService, gnomeClient_, kGnomeClientInterface, QStringLiteral("QueryEndSession"),
                    this, SLOT(queryEndSession(uint)));
        bus.connect(kGnomeService, gnomeClient_, kGnomeClientInterface, QStringLiteral("EndSession"), this,
                    SLOT(endSession(uint)));
        bus.connect(kGnomeService, gnomeClient_, kGnomeClientInterface, QStringLiteral("CancelEndSession"),
                    this, SLOT(cancelEndSession()));
        bus.connect(kGnomeService, gnomeClient_, kGnomeClientInterface, QStringLiteral("Stop"), this,
                    SLOT(stop()));
    });
}

// Whether Velto lets the session end: it always does, and keeps nothing the end would lose.
void SessionClient::answerGnome() {
    QDBusMessage answer = QDBusMessage::createMethodCall(kGnomeService, gnomeClient_, kGnomeClientInterface,
                                                         QStringLiteral("EndSessionResponse"));
    answer << true << QString();
    QDBusConnection::sessionBus().asyncCall(answer);
}

void SessionClient::queryEndSession(uint) {
    answerGnome();
}

void SessionClient::endSession(uint) {
    // Answered first: gnome-session goes on to end the session while Velto stops.
    answerGnome();
    end("gnome-session ended the session (EndSession)");
}

void SessionClient::cancelEndSession() {}

void SessionClient::stop() {
    end("gnome-session asked Velto to stop (Stop)");
}

void SessionClient::end(const std::string& why) {
    if (std::exchange(told_, true)) return;
    if (ended_) ended_(why);
}

} // namespace velto
