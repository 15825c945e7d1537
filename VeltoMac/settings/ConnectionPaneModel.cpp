#include "VeltoMac/settings/ConnectionPaneModel.h"

#include "VeltoMac/settings/ConnectionPane.h"
#include "VeltoMacKit/VeltoServer.h"

#include <QVariantMap>

namespace velto {

ConnectionPaneModel::ConnectionPaneModel(QObject* parent)
    : QObject(parent) {}

void ConnectionPaneModel::setHub(SettingsHub* hub) {
    if (hub == hub_) return;
    hub_ = hub;
    follower_.reset();
    if (hub_) follower_ = std::make_unique<HubFollower>(hub_->hub(), this, [this] { refresh(); });
    refresh();
    Q_EMIT changed();
}

void ConnectionPaneModel::refresh() {
    if (!hub_ || !hub_->hub()) return;
    const VeltoServer& hub = *hub_->hub();
    Reading next;
    next.preference = hub.linkPreference();
    next.dropoutCoverEnabled = hub.dropoutCoverEnabled();
    next.dropoutCoverHorizonSeconds = hub.dropoutCoverHorizonSeconds();
    next.displayPaceHalved = hub.displayPaceHalved();
    const auto status = hub.status();
    next.connected = status.is<VeltoServer::Status::Connected>();
    next.linkPath = hub.linkPath();
    next.peerPathReport = hub.peerPathReport();
    next.peerAttempt = hub.honouredAttempt();
    next.route = hub.linkRoute();
    next.latency = hub.latency();
    next.latencyUncertaintyNanoseconds = hub.latencyUncertaintyNanoseconds();
    for (const auto& peer : hub.pairedDevices())
        next.pairedDevices.emplace_back(peer.deviceID, peer.displayName);
    if (const auto* pairing = std::get_if<VeltoServer::Status::Pairing>(&status.value))
        next.pairingCode = pairing->code;
    if (next == reading_) return;
    reading_ = std::move(next);
    Q_EMIT changed();
}

QStringList ConnectionPaneModel::preferenceTitles() {
    QStringList titles;
    for (const auto preference : kAllLinkPreferences)
        titles << toQString(ConnectionPane::preferenceTitle(preference));
    return titles;
}

void ConnectionPaneModel::setLinkPreference(int index) {
    const auto preference = index >= 0 ? linkPreferenceFromRaw(uint8_t(index)) : std::nullopt;
    if (!preference || !hub_ || !hub_->hub()) return;
    hub_->hub()->setLinkPreference(*preference);
}

bool ConnectionPaneModel::dropoutCoverEnabled() const {
    const auto waiting = waitingValue(WaitingSetting::dropoutCoverEnabled);
    return waiting ? *waiting != 0 : reading_.dropoutCoverEnabled;
}

void ConnectionPaneModel::setDropoutCoverEnabled(bool on) {
    writeWaitingSetting(WaitingSetting::dropoutCoverEnabled, on ? 1 : 0);
}

double ConnectionPaneModel::horizonSeconds() const {
    return waitingValue(WaitingSetting::dropoutCoverHorizonSeconds)
        .value_or(reading_.dropoutCoverHorizonSeconds);
}

void ConnectionPaneModel::setHorizonMilliseconds(double milliseconds) {
    writeWaitingSetting(WaitingSetting::dropoutCoverHorizonSeconds, milliseconds / 1000.0);
}

QString ConnectionPaneModel::horizonText() const {
    return toQString(ConnectionPane::horizonText(horizonSeconds()));
}

bool ConnectionPaneModel::displayPaceHalved() const {
    const auto waiting = waitingValue(WaitingSetting::displayPaceHalved);
    return waiting ? *waiting != 0 : reading_.displayPaceHalved;
}

void ConnectionPaneModel::setDisplayPaceHalved(bool on) {
    writeWaitingSetting(WaitingSetting::displayPaceHalved, on ? 1 : 0);
}

std::optional<double> ConnectionPaneModel::waitingValue(WaitingSetting setting) const {
    return waiting_[size_t(setting)];
}

void ConnectionPaneModel::writeWaitingSetting(WaitingSetting setting, double value) {
    // TODO(hub setters): the hub cannot take the display pace, the dropout cover or its horizon yet. Until
    // it can, the change is held here and shown in place of the hub's value; then this becomes the one
    // assignment to the hub's property, which stores it, applies it to the live session and (for the pace)
    // tells the phone.
    if (waiting_[size_t(setting)] == value) return;
    waiting_[size_t(setting)] = value;
    Q_EMIT changed();
}

QString ConnectionPaneModel::routeText() const {
    return QString::fromStdString(reading_.route.headline());
}

QString ConnectionPaneModel::routeIcon() const {
    return SettingsHub::iconName(toQString(ConnectionPane::routeSymbol(reading_.route)));
}

QString ConnectionPaneModel::mismatchText() const {
    return QString::fromStdString(
        ConnectionPane::mismatchText(reading_.preference, reading_.peerAttempt).value_or(""));
}

QString ConnectionPaneModel::phoneLegText() const {
    return QString::fromStdString(ConnectionPane::phoneLegText(reading_.peerPathReport));
}

QString ConnectionPaneModel::macLegText() const {
    return reading_.linkPath ? QString::fromStdString(ConnectionPane::macLegText(*reading_.linkPath))
                             : QString();
}

QString ConnectionPaneModel::peerAddress() const {
    return reading_.linkPath && reading_.linkPath->remoteAddress
               ? QString::fromStdString(*reading_.linkPath->remoteAddress)
               : QString();
}

QString ConnectionPaneModel::latencyText() const {
    return QString::fromStdString(
        ConnectionPane::latencyText(reading_.latency, reading_.latencyUncertaintyNanoseconds).value_or(""));
}

QString ConnectionPaneModel::framesText() const {
    return reading_.latency ? QString::number(reading_.latency->count()) : QString();
}

QString ConnectionPaneModel::pairedTitle() const {
    return toQString(ConnectionPane::pairedDevicesTitle(reading_.pairedDevices.size()));
}

QVariantList ConnectionPaneModel::pairedDevices() const {
    QVariantList rows;
    for (const auto& [id, name] : reading_.pairedDevices)
        rows << QVariantMap{{"name", QString::fromStdString(name)}};
    return rows;
}

QString ConnectionPaneModel::pairingCode() const {
    return QString::fromStdString(reading_.pairingCode.value_or(""));
}

void ConnectionPaneModel::pair() {
    if (hub_ && hub_->hub()) hub_->hub()->beginPairing();
}

void ConnectionPaneModel::cancelPairing() {
    if (hub_ && hub_->hub()) hub_->hub()->cancelPairing();
}

void ConnectionPaneModel::forget(int row) {
    if (!hub_ || !hub_->hub() || row < 0 || size_t(row) >= reading_.pairedDevices.size()) return;
    // The row names a phone by its identifier; the hub's own record of it is what is forgotten.
    const IdempotencyKey id = reading_.pairedDevices[size_t(row)].first;
    for (const auto& peer : hub_->hub()->pairedDevices())
        if (peer.deviceID == id) {
            hub_->hub()->forget(peer);
            return;
        }
}

} // namespace velto
