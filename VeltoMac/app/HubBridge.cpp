#include "VeltoMac/app/HubBridge.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/base/HandOver.h"
#include "VeltoMac/app/DesktopMotion.h"
#include "VeltoMac/app/VeltoMacApp.h"
#include "platform/linux/apps/GioAppOpener.h"

#include <QCoreApplication>
#include <QEvent>
#include <QUrl>
#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>

namespace velto {

namespace {

// A panel link could not be opened: its line waits in the bridge.
class LinkFailed final : public QEvent {
public:
    LinkFailed()
        : QEvent(type()) {}
    // Also when Qt deletes it unhandled.
    ~LinkFailed() override { markTakenOver(this); }
    static QEvent::Type type() {
        static const auto registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }
};

} // namespace

HubBridge::HubBridge(std::shared_ptr<VeltoServer> hub, QObject* parent)
    : QObject(parent)
    , hub_(std::move(hub))
    , reduceMotion_(desktopRequestsReducedMotion()) {
    expiryTick_.setSingleShot(true);
    connect(&expiryTick_, &QTimer::timeout, this, [this] { apply(read(*hub_)); });
    if (!hub_) return;
    observer_ = hub_->addObserver([this](VeltoServer::Property property) { hubChanged(property); });
    apply(read(*hub_));
}

HubBridge::~HubBridge() {
    // A link still being opened ends first (GIO's wait is bounded); its answer, posted here, is dropped.
    linkCalls_.reset();
    if (hub_) hub_->removeObserver(observer_);
}

HubReading HubBridge::read(const VeltoServer& hub) {
    HubReading r;
    r.status = hub.status();
    r.permissionGranted = hub.permissionGranted();
    r.inputProblem = hub.inputAccessProblem();
    r.inputTitle = hub.inputAccessTitle();
    r.canRequestInput = hub.canRequestInputAccess();
    r.localNetworkBlocked = hub.localNetworkBlocked();
    r.cableFallbackApplies = hub.cableOnlyUnavailable();
    r.bluetoothUnavailable = hub.bluetoothUnavailable();
    r.missingFeatures = hub.unavailableWireFeatures();
    r.linkVerdict = hub.linkVerdict();
    r.route = hub.linkRoute();
    r.health = hub.health();
    r.linkPath = hub.linkPath();
    r.latency = hub.latency();
    r.keysProblem = hub.keys().problem();
    r.keysKnown = hub.keys().everRead();
    r.keysPartial = hub.keys().partial();
    r.keyringLocked = hub.keys().locked();
    r.keyringOpening = hub.keys().opening();
    r.keysWithheldOnly = hub.keys().withholdsItemsOnly();
    r.keysElsewhere = hub.keys().elsewhere();
    r.pairingNotice = hub.pairing().notice();
    r.pairingTimeLeft = hub.pairing().timeLeft();
    return r;
}

void HubBridge::hubChanged(VeltoServer::Property property) {
    if (property == VeltoServer::Property::log) {
        // The log is the one value the panel does not show; new lines go to whoever prints them.
        const auto& log = hub_->log();
        if (logLine_ && log.size() > loggedLines_) logLine_(log.back());
        loggedLines_ = log.size();
    } else {
        apply(read(*hub_));
    }
    Q_EMIT hubNotified();
}

void HubBridge::setReduceMotion(bool on) {
    if (on == reduceMotion_) return;
    reduceMotion_ = on;
    Q_EMIT reduceMotionChanged();
}

std::optional<uint16_t> HubBridge::controlPort() const {
    if (!hub_ || !hub_->listener()) return std::nullopt;
    const uint16_t port = hub_->listener()->controlPort();
    return port ? std::optional<uint16_t>(port) : std::nullopt;
}

std::string HubBridge::deviceIDText() const {
    return hub_ ? DeviceIDText::encode(hub_->deviceID()) : std::string();
}

void HubBridge::apply(const HubReading& reading) {
    const QString symbolBefore = menuBarSymbol();
    status_ = reading.status;
    auto next = MenuBarPanel::state(reading);
    const bool changed = !(next == state_);
    state_ = std::move(next);
    localNetwork_.setWanted(state_.localNetworkWarning);
    // The card's time left is read again when its words are due to change, not every second.
    const auto lasts =
        reading.pairingTimeLeft ? MenuBarPanel::expiryTextLasts(*reading.pairingTimeLeft) : std::nullopt;
    if (hub_ && lasts) {
        using namespace std::chrono;
        expiryTick_.start(int(std::min<int64_t>(ceil<milliseconds>(*lasts).count() + 20, 1 << 30)));
    } else {
        expiryTick_.stop();
    }
    if (changed) Q_EMIT stateChanged();
    if (menuBarSymbol() != symbolBefore) Q_EMIT menuBarSymbolChanged();
}

void HubBridge::setSettingsReset(const QString& notice) {
    if (notice == settingsReset_) return;
    settingsReset_ = notice;
    Q_EMIT stateChanged();
}

QString HubBridge::dot() const {
    switch (state_.dot) {
    case MenuBarPanel::Dot::pairing:
        return "pairing";
    case MenuBarPanel::Dot::connected:
        return "connected";
    case MenuBarPanel::Dot::failed:
        return "failed";
    case MenuBarPanel::Dot::neutral:
        break;
    }
    return "neutral";
}

QString HubBridge::phoneUpdateTitle() const {
    return "Update Velto on iPhone";
}

QString HubBridge::phoneUpdateUrl() const {
    return text(MenuBarPanel::phoneUpdateLink().url);
}

QStringList HubBridge::healthWarnings() const {
    QStringList lines;
    for (const auto& line : state_.healthWarnings)
        lines << text(line);
    return lines;
}

QString HubBridge::menuBarSymbol() const {
    return QString::fromLatin1(VeltoMacApp::menuBarSymbol(status_));
}

void HubBridge::beginPairing() {
    if (hub_) hub_->beginPairing();
}

void HubBridge::cancelPairing() {
    if (hub_) hub_->cancelPairing();
}

void HubBridge::dismissPairingNotice() {
    if (hub_) hub_->pairing().dismissNotice();
}

void HubBridge::unlockKeyring() {
    if (hub_) hub_->keys().open();
}

void HubBridge::pairInsteadOfAway() {
    if (hub_) hub_->keys().stopWaitingForAway({});
}

void HubBridge::useAutomatic() {
    if (hub_) hub_->setLinkPreference(LinkPreference::automatic);
}

void HubBridge::requestInputAccess() {
    if (hub_) hub_->requestInputAccess();
}

void HubBridge::openLink(const QString& url) {
    // Only the fixed web addresses of the panel come here; nothing else is opened. They go the way a deck
    // key's links go (GIO, bounded, on its own thread), so the browser gets the user's environment and none
    // of Velto's descriptors; Qt's own opener would hand it both.
    // GIO may wait up to its bound (a folder it reads that stalls): the click hands the open to a thread of
    // its own and the panel goes on answering. Owner: this bridge, which stops and joins it before it goes;
    // the work owns its copy of the address and tells this thread what failed.
    const QUrl target(url);
    if (target.scheme() != "https") return;
    if (!linkCalls_) linkCalls_ = std::make_unique<OffThreadCalls>(1);
    boost::asio::post(linkCalls_->executor(), [this, address = target.toString().toStdString()] {
        const auto failure = GioAppOpener().openURL(address, std::nullopt, true);
        if (!failure) return;
        {
            std::lock_guard lock(linkFailuresMutex_);
            linkFailures_.push_back("cannot open " + address + ": " + *failure);
        }
        // Marked, as it crosses Qt's event queue, which ThreadSanitizer does not see into.
        auto* said = new LinkFailed;
        markHandedOver(said);
        QCoreApplication::postEvent(this, said);
    });
}

bool HubBridge::event(QEvent* e) {
    // Before the event is read at all: it may be one handed over.
    markTakenOver(e);
    if (e->type() != LinkFailed::type()) return QObject::event(e);
    sayLinkFailures();
    return true;
}

void HubBridge::sayLinkFailures() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(linkFailuresMutex_);
        lines.swap(linkFailures_);
    }
    for (const auto& line : lines)
        if (hub_) hub_->log(line);
}

void HubBridge::start() {
    if (hub_) hub_->start();
}

void HubBridge::stop() {
    if (hub_) hub_->stop();
}

void HubBridge::setOnCableFallbackNeeded(std::function<void()> callback) {
    if (hub_) hub_->setOnCableFallbackNeeded(std::move(callback));
}

bool HubBridge::shouldOfferCableFallback() const {
    return hub_ && hub_->shouldPresentCableFallback();
}

void HubBridge::keepCableOnly() {
    if (hub_) hub_->dismissCableFallback();
}

std::optional<PointerPosting::AimSnapshot> HubBridge::pointerSnapshot() const {
    return hub_ ? hub_->aimHalo() : std::nullopt;
}

void HubBridge::setLogLineHandler(std::function<void(const std::string&)> handler) {
    logLine_ = std::move(handler);
    loggedLines_ = hub_ ? hub_->log().size() : 0;
}

} // namespace velto
