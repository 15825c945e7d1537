#include "VeltoMac/app/SessionClient.h"

#include "VeltoMac/app/DesktopEntry.h"
#include "VeltoMac/app/XsmpClient.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <chrono>

namespace velto {

namespace {

using namespace std::chrono_literals;

const QString kGnomeService = QStringLiteral("org.gnome.SessionManager");
const QString kGnomeClientInterface = QStringLiteral("org.gnome.SessionManager.ClientPrivate");

// How long the XSMP registration, made from before the application object, may still take to be answered.
constexpr auto kXsmpAnswer = 2s;

} // namespace

SessionClient::SessionClient(std::function<void(const std::string&)> ended, XsmpClient* xsmp,
                             std::string startupId)
    : ended_(std::move(ended))
    , xsmp_(xsmp)
    , startupId_(std::move(startupId)) {
    if (xsmp_ && xsmp_->joined(kXsmpAnswer)) return;
    registerWithGnome();
}

SessionClient::~SessionClient() = default;

void SessionClient::hearWhatWaits() {
    if (xsmp_) xsmp_->hearWhatWaits();
}

void SessionClient::quitEventLoop() {
    QCoreApplication::quit();
}

void SessionClient::registerWithGnome() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kGnomeService, QStringLiteral("/org/gnome/SessionManager"),
                                       kGnomeService, QStringLiteral("RegisterClient"));
    // gnome-session hands an autostarted program its startup id; it is not passed on to what Velto starts.
    call << QString::fromLatin1(kDesktopEntryId) << QString::fromStdString(startupId_);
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
