/*
 * Keeps a plain-value copy of the hub's connection state and turns it into the texts, flags and
 * rows that the pane binds to. Hub changes reach refresh() through the follower; it builds a whole
 * new Reading, compares it with the held one and signals only on a difference. The getters format
 * that held copy and do not ask the hub again. Setters and actions work the other way: they call
 * the hub and leave reading_ alone, so a new value shows only after a later refresh. Both
 * directions need a hub set through setHub and do nothing without one.
 */
#include "VeltoMac/settings/ConnectionPaneModel.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoMac/settings/ConnectionPane.h"
#include "VeltoMacKit/VeltoServer.h"

#include <QVariantMap>
#include <algorithm>
#include <fmt/format.h>

namespace velto {

namespace {

// The pairing's notice as one caption under the paired phones.
std::string noticeText(const PairingNotice& notice) {
    using Kind = PairingNotice::Kind;
    // The switch has no default, so a compiler that checks enum switches can point out a kind
    // added later without a text here.
    switch (notice.kind) {
    case Kind::waitingForKeyring:
        return "Waiting for the keyring: answer its dialog, and the pairing code appears.";
    case Kind::waitingForKeyringToAnswer:
        return "Waiting for the keyring, which does not answer yet: the pairing code appears once it does.";
    case Kind::keyringNotCreated:
        return "No keyring was created, so a pairing has nowhere to be kept. Press Pair\u2026 to create one.";
    case Kind::keyringNotUnlocked:
        return "The keyring stayed locked, so a pairing could not be kept. Press Pair\u2026 to unlock "
               "it.";
    case Kind::keyringUnavailable:
        // The detail completes the sentence and the format adds the full stop, so a detail that
        // ends in one would show two.
        return fmt::format("The keyring cannot keep a pairing: {}.", notice.detail);
    // Here and in the next kind the detail is the subject of the sentence, the one who left, not a
    // reason.
    case Kind::didNotComplete:
        return fmt::format("The pairing did not complete: {} left before it was saved, so nothing was kept.",
                           notice.detail);
    case Kind::didNotCompleteKeyStayed:
        return fmt::format("The pairing did not complete: {} left before it was saved, and its key could not "
                           "be taken back out of the keyring yet, so it stays paired until it can be.",
                           notice.detail);
    }
    // Reached only by a value outside the cases above; it gives an empty caption.
    return {};
}

} // namespace

ConnectionPaneModel::ConnectionPaneModel(QObject* parent)
    : QObject(parent) {}

void ConnectionPaneModel::setHub(SettingsHub* hub) {
    // Setting the same hub again keeps the running follower and emits nothing.
    if (hub == hub_) return;
    hub_ = hub;
    // The old follower goes first, so no callback for the previous hub remains once the new one is
    // made. With a null hub none replaces it.
    follower_.reset();
    if (hub_) follower_ = std::make_unique<HubFollower>(hub_->hub(), this, [this] { refresh(); });
    refresh();
    // Emitted even when refresh() found an equal reading or returned early, because the hub
    // property itself has changed.
    Q_EMIT changed();
}

void ConnectionPaneModel::refresh() {
    // Without a hub the last reading stays as it is.
    if (!hub_ || !hub_->hub()) return;
    const VeltoServer& hub = *hub_->hub();
    // Starts from the defaults, so an optional part or text not filled below, such as a finished
    // pairing's code, drops out instead of lingering from the previous reading.
    Reading next;
    next.preference = hub.linkPreference();
    next.dropoutCoverEnabled = hub.dropoutCoverEnabled();
    next.dropoutCoverHorizonSeconds = hub.dropoutCoverHorizonSeconds();
    next.displayPaceHalved = hub.displayPaceHalved();
    // Kept in a local because the pairing code is read from it further down: connected and
    // pairingCode come from one status, and since that holds one alternative at a time, they are
    // not both set.
    const auto status = hub.status();
    next.connected = status.is<VeltoServer::Status::Connected>();
    next.computerName = hub.displayName();
    next.linkPath = hub.linkPath();
    next.peerPathReport = hub.peerPathReport();
    next.peerAttempt = hub.honouredAttempt();
    next.route = hub.linkRoute();
    next.latency = hub.latency();
    next.latencyUncertaintyNanoseconds = hub.latencyUncertaintyNanoseconds();
    const auto& peers = hub.pairedDevices();
    // What tells the phone apart from others of its name, as its row shows it; empty when none shares it.
    const auto told = [&](const IdempotencyKey& deviceID, const std::string& name) {
        // The identifier test keeps a phone from counting as its own namesake. Two phones called
        // "Phone" both get a detail; a lone one gets an empty string, and its row shows the name
        // only.
        const bool shared = std::count_if(peers.begin(), peers.end(), [&](const PairedPeer& other) {
                                return other.displayName == name && other.deviceID != deviceID;
                            }) > 0;
        return shared ? ConnectionPane::pairedRowDetail(hub.keys().pairedAt(deviceID),
                                                        DeviceIDText::encode(deviceID))
                      : std::string();
    };
    // Rows keep the hub's order, and a row's position here is the index that forget() later
    // receives.
    for (const auto& peer : peers)
        next.pairedDevices.push_back(
            {peer.deviceID, peer.displayName, told(peer.deviceID, peer.displayName)});
    next.keysProblem = hub.keys().problem().value_or("");
    next.keyringLocked = hub.keys().locked();
    next.keyringOpening = hub.keys().opening();
    next.keyringAnswers = hub.keys().answers();
    if (const auto& problem = hub.pairing().forgetProblem()) {
        // Uses the same detail as the rows, so the message can be matched to one of them. With a
        // namesake it reads "Phone (detail) could not be forgotten: reason."; without one the
        // brackets are left out.
        const auto which = told(problem->deviceID, problem->name);
        next.forgetProblem = fmt::format("{}{} could not be forgotten: {}.", problem->name,
                                         which.empty() ? which : " (" + which + ")", problem->reason);
    }
    if (const auto& notice = hub.pairing().notice()) next.pairingNotice = noticeText(*notice);
    if (const auto* pairing = std::get_if<VeltoServer::Status::Pairing>(&status.value))
        next.pairingCode = pairing->code;
    // Compares every field, so a hub change that this pane does not show causes no signal and no
    // redraw. A field added to Reading joins the comparison through its defaulted operator.
    if (next == reading_) return;
    // Stored before the signal, since bindings call the getters as soon as it is emitted.
    reading_ = std::move(next);
    Q_EMIT changed();
}

QStringList ConnectionPaneModel::preferenceTitles() {
    QStringList titles;
    // Walks the same list as preferenceAvailable(), so entry n of one describes entry n of the
    // other. setLinkPreference() takes the picked index as the raw value, so the list's order has
    // to match the raw values.
    for (const auto preference : kAllLinkPreferences)
        titles << toQString(ConnectionPane::pickerTitle(preference));
    return titles;
}

QVariantList ConnectionPaneModel::preferenceAvailable() {
    QVariantList available;
    for (const auto preference : kAllLinkPreferences)
        available << !ConnectionPane::whyUnavailable(preference).has_value();
    return available;
}

void ConnectionPaneModel::setLinkPreference(int index) {
    // The sign is tested before the cast because -1, a usual index for no selection, would
    // otherwise turn into 255.
    const auto preference = index >= 0 ? linkPreferenceFromRaw(uint8_t(index)) : std::nullopt;
    // Refuses an unavailable preference here too, so the rule does not depend on the picker
    // disabling its entry.
    if (!preference || ConnectionPane::whyUnavailable(*preference) || !hub_ || !hub_->hub()) return;
    hub_->hub()->setLinkPreference(*preference);
}

// The three writes below go straight to the hub, which ignores an equal value, stores a real change, applies
// it to the live session and (for the pace) tells the phone; the model shows it once the hub reports it. A
// dragged horizon writes every step.
void ConnectionPaneModel::setDropoutCoverEnabled(bool on) {
    if (hub_ && hub_->hub()) hub_->hub()->setDropoutCoverEnabled(on);
}

void ConnectionPaneModel::setHorizonMilliseconds(double milliseconds) {
    // The pane works in milliseconds and the hub in seconds: 120 becomes 0.12, and
    // horizonMilliseconds() multiplies it back.
    if (hub_ && hub_->hub()) hub_->hub()->setDropoutCoverHorizonSeconds(milliseconds / 1000.0);
}

QString ConnectionPaneModel::horizonText() const {
    return toQString(ConnectionPane::horizonText(reading_.dropoutCoverHorizonSeconds));
}

void ConnectionPaneModel::setDisplayPaceHalved(bool on) {
    if (hub_ && hub_->hub()) hub_->hub()->setDisplayPaceHalved(on);
}

QString ConnectionPaneModel::routeText() const {
    return QString::fromStdString(reading_.route.headline());
}

QString ConnectionPaneModel::routeIcon() const {
    return SettingsHub::iconName(toQString(ConnectionPane::routeSymbol(reading_.route)));
}

QString ConnectionPaneModel::mismatchText() const {
    // No mismatch becomes an empty string, since the property is a plain QString without a null
    // state.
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
    // Two things can be absent, the path and its remote address; either gives an empty string.
    return reading_.linkPath && reading_.linkPath->remoteAddress
               ? QString::fromStdString(*reading_.linkPath->remoteAddress)
               : QString();
}

QString ConnectionPaneModel::latencyText() const {
    return QString::fromStdString(
        ConnectionPane::latencyText(reading_.latency, reading_.latencyUncertaintyNanoseconds).value_or(""));
}

QString ConnectionPaneModel::framesText() const {
    // Empty rather than "0" without a latency snapshot, so no measurement differs from a count of
    // zero.
    return reading_.latency ? QString::number(reading_.latency->count()) : QString();
}

QString ConnectionPaneModel::pairedTitle() const {
    return toQString(ConnectionPane::pairedDevicesTitle(reading_.pairedDevices.size()));
}

QVariantList ConnectionPaneModel::pairedDevices() const {
    QVariantList rows;
    for (const auto& row : reading_.pairedDevices)
        rows << QVariantMap{{"name", QString::fromStdString(row.name)},
                            {"detail", QString::fromStdString(row.detail)}};
    return rows;
}

QString ConnectionPaneModel::pairingCode() const {
    return QString::fromStdString(reading_.pairingCode.value_or(""));
}

void ConnectionPaneModel::pair() {
    // Returns no result: a code or a notice reaches the pane through refresh().
    if (hub_ && hub_->hub()) hub_->hub()->beginPairing();
}

void ConnectionPaneModel::cancelPairing() {
    if (hub_ && hub_->hub()) hub_->hub()->cancelPairing();
}

void ConnectionPaneModel::unlock() {
    if (hub_ && hub_->hub()) hub_->hub()->keys().open();
}

void ConnectionPaneModel::forget(int row) {
    // The row is checked against the held reading, the list the user saw, and not against the
    // hub's current one.
    if (!hub_ || !hub_->hub() || row < 0 || size_t(row) >= reading_.pairedDevices.size()) return;
    // The row names a phone by its identifier; the hub's own record of it is what is forgotten.
    const IdempotencyKey id = reading_.pairedDevices[size_t(row)].id;
    // Looked up by identifier because the hub's list may have changed since the reading, so the
    // same index could mean another phone. If the phone is gone, nothing happens.
    for (const auto& peer : hub_->hub()->pairedDevices())
        if (peer.deviceID == id) {
            hub_->hub()->forget(peer);
            // Leaves at once, as the call above may have changed the list being walked.
            return;
        }
}

} // namespace velto
