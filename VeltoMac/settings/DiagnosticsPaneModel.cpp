/*
 * Feeds the diagnostics pane from two sources: hub changes, which arrive through the follower and
 * refresh(), and a timer that polls the signal panel. pace() decides whether the timer runs, from
 * the pane's visibility and the session's status, so it has to be called whenever either changes.
 * Signal readings are compared with the held one before signalChanged goes out, which keeps idle
 * polls from redrawing.
 */
#include "VeltoMac/settings/DiagnosticsPaneModel.h"

#include "VeltoMac/settings/DiagnosticsPane.h"
#include "VeltoMacKit/VeltoServer.h"
#include "VeltoMacKit/VerdictAdvice.h"

#include <QVariantMap>

namespace velto {

DiagnosticsPaneModel::DiagnosticsPaneModel(QObject* parent)
    : QObject(parent) {
    // Shows the dash placeholders before any hub has been read.
    signal_.pointX = DiagnosticsPane::pointTexts(std::nullopt).first;
    signal_.pointY = DiagnosticsPane::pointTexts(std::nullopt).second;
    timer_.setInterval(DiagnosticsPane::signalRefreshMilliseconds);
    connect(&timer_, &QTimer::timeout, this, &DiagnosticsPaneModel::refreshSignal);
}

void DiagnosticsPaneModel::setActive(bool on) {
    if (on == active_) return;
    // Set before pace(), which reads it.
    active_ = on;
    pace();
    refreshSignal();
    Q_EMIT activeChanged();
}

void DiagnosticsPaneModel::pace() {
    const VeltoServer* hub = hub_ ? hub_->hub().get() : nullptr;
    if (!active_ || !hub || !hub->status().is<VeltoServer::Status::Connected>())
        timer_.stop();
    else if (!timer_.isActive())
        timer_.start();
}

void DiagnosticsPaneModel::setHub(SettingsHub* hub) {
    if (hub == hub_) return;
    hub_ = hub;
    follower_.reset();
    if (hub_) follower_ = std::make_unique<HubFollower>(hub_->hub(), this, [this] { refresh(); });
    refresh();
    Q_EMIT changed();
}

void DiagnosticsPaneModel::refresh() {
    // A session that starts or ends starts or stops the panel's refreshes; its last reading shows at once.
    pace();
    refreshSignal();
    if (!hub_ || !hub_->hub()) return;
    const VeltoServer& hub = *hub_->hub();
    if (hub.isHoldingInput() != holding_) {
        holding_ = hub.isHoldingInput();
        Q_EMIT changed();
    }
    logLines_.follow(DiagnosticsPane::logTail(hub.log()));
}

void DiagnosticsPaneModel::refreshSignal() {
    if (!hub_ || !hub_->hub()) return;
    const VeltoServer& hub = *hub_->hub();
    const SignalPanelReading reading = hub.signalPanel();
    Signal next;
    // The count is reduced to whether anything arrived: going from 5 to 6 leaves the reading
    // equal, while 0 to 1 changes it.
    for (const auto& stream : reading.readings)
        next.streams.push_back({DiagnosticsPane::streamName(stream.type), stream.isLive, stream.count > 0});
    next.touchDown = reading.isTouchDown;
    next.hasPoint = reading.lastPoint.has_value();
    std::tie(next.pointX, next.pointY) = DiagnosticsPane::pointTexts(reading.lastPoint);
    // The verdict is worded for the current route; no advice becomes an empty string.
    next.advice = VerdictAdvice::text(reading.verdict, hub.linkRoute()).value_or("");
    if (next == signal_) return;
    signal_ = std::move(next);
    Q_EMIT signalChanged();
}

QString DiagnosticsPaneModel::holdingText() const {
    return toQString(DiagnosticsPane::holdingText(holding_));
}

QVariantList DiagnosticsPaneModel::streams() const {
    QVariantList rows;
    for (const auto& stream : signal_.streams)
        rows << QVariantMap{
            {"name", QString::fromStdString(stream.name)}, {"live", stream.live}, {"seen", stream.seen}};
    return rows;
}

} // namespace velto
