/*
 * Presents the gesture tuning as nine table-driven rows, plus one switch, and writes edits back to
 * PaneSettings. The fixed part of a row, its current number and its printed text come from
 * separate lists, matched by position in the table, and setValue() takes that same position. Reads
 * fall back to the shipped tuning while no settings object is attached, and writes then do
 * nothing. After a write the pane is refreshed by the settings object's own signals, forwarded
 * through the connections made in setSettings().
 */
#include "VeltoMac/looks/GesturesPaneModel.h"

#include "VeltoMac/looks/PaneSettings.h"

#include <array>

namespace velto {
namespace {

using T = GestureTuningMessage;
// Each row binds a tuning field to its slider, so adding one here extends rows(), values(),
// valueTexts() and setValue() together. The number after the format is only what the pane prints
// as shipped; resetToShipped() writes the defaults of GestureThresholds, so a change to either has
// to be made in both.
const std::array<GesturesPaneModel::Row, 9> kRows{{
    {&T::singleTapMaximumTravelPoints, "1-finger tap travel", 2, 30, 1, "%.0f", 10,
     "Maximum distance one finger may stray from where it landed and still count as a left click."},
    {&T::multiTapMaximumTravelPoints, "2/3-finger tap travel", 4, 40, 1, "%.0f", 16,
     "Maximum distance each finger may stray and still count as a two-finger right click or three-finger "
     "middle click."},
    {&T::dragConfirmationPoints, "drag confirmation", 2, 20, 1, "%.0f", 6,
     "Distance the active finger must move before a tap\u2192drag or matured hold becomes a held left-button "
     "drag."},
    {&T::holdDragDelaySeconds, "hold\u2192drag delay (s)", 0.15, 1.5, 0.05, "%.2f", 0.7,
     "Hold one finger within the drag-confirmation distance for this long. Three pulses say it is ready; "
     "move "
     "to drag without a first click."},
    {&T::dragWindowSeconds, "tap\u2192drag pause (s)", 0.1, 0.6, 0.01, "%.2f", 0.17,
     "Time after a one-finger tap lifts during which the next touch may become a drag; it still must move "
     "through drag confirmation."},
    {&T::swipeAxisLockPoints, "swipe axis lock", 4, 40, 1, "%.0f", 14,
     "Distance a three-finger swipe travels before Velto locks it to horizontal or vertical."},
    {&T::swipeFullProgressPoints, "points per workspace", 80, 400, 5, "%.0f", 200,
     "Finger travel mapped to 100% progress for the overview, an app's windows, or a workspace switch."},
    {&T::swipeCommitProgress, "swipe commit", 0.05, 0.9, 0.05, "%.2f", 0.25,
     "Progress required when the fingers lift for the system gesture to complete instead of springing back."},
    {&T::restingTravelPoints, "resting-hand travel", 2, 30, 1, "%.0f", 8,
     "After the brief finger-arrival window, a contact that moved less than this is treated as the hand "
     "holding the phone, not part of a gesture."},
}};

} // namespace

std::span<const GesturesPaneModel::Row> GesturesPaneModel::table() {
    return kRows;
}

QString GesturesPaneModel::text(const Row& row, double value) {
    return QString::asprintf(row.format, value);
}

// Built from default-constructed thresholds, so the fallback for reading and the reset follow the
// defaults of GestureThresholds.
GestureTuningMessage GesturesPaneModel::shippedTuning() {
    return GestureTuningMessage::from(GestureThresholds{});
}

GesturesPaneModel::GesturesPaneModel(QObject* parent)
    : QObject(parent) {}

void GesturesPaneModel::setSettings(PaneSettings* settings) {
    if (settings_ == settings) return;
    // Without this the previous object would go on firing this model's signals after being
    // replaced.
    if (settings_) disconnect(settings_, nullptr, this, nullptr);
    settings_ = settings;
    if (settings_) {
        connect(settings_, &PaneSettings::stripTileEnabledChanged, this,
                &GesturesPaneModel::stripTileChanged);
        connect(settings_, &PaneSettings::gestureTuningChanged, this, &GesturesPaneModel::tuningChanged);
    }
    // All three are sent even when the new object is null, since the switch then reads as on and
    // the tuning as shipped.
    Q_EMIT settingsChanged();
    Q_EMIT stripTileChanged();
    Q_EMIT tuningChanged();
}

GestureTuningMessage GesturesPaneModel::tuning() const {
    return settings_ ? settings_->gestureTuning() : shippedTuning();
}

bool GesturesPaneModel::stripTileEnabled() const {
    return settings_ ? settings_->stripTileEnabled() : true;
}

void GesturesPaneModel::setStripTileEnabled(bool enabled) {
    if (settings_) settings_->setStripTileEnabled(enabled);
}

// Holds nothing that changes at run time, as its property is constant. For the hold delay, 0.7 in
// "%.2f" gives "shipped 0.70" after the dot. Labels need fromUtf8 because some contain an arrow.
QVariantList GesturesPaneModel::rows() const {
    QVariantList rows;
    for (const auto& row : kRows)
        rows.push_back(
            QVariantMap{{"label", QString::fromUtf8(row.label)},
                        {"from", row.from},
                        {"to", row.to},
                        {"step", row.step},
                        {"shippedText", QStringLiteral("\u00b7 shipped ") + text(row, row.shipped)},
                        {"help", QString::fromUtf8(row.help)}});
    return rows;
}

// The tuning is fetched once, so all nine numbers come from the same state.
QVariantList GesturesPaneModel::values() const {
    const auto current = tuning();
    QVariantList values;
    for (const auto& row : kRows)
        values.push_back(double(current.*row.field));
    return values;
}

QStringList GesturesPaneModel::valueTexts() const {
    const auto current = tuning();
    QStringList texts;
    for (const auto& row : kRows)
        texts.push_back(text(row, double(current.*row.field)));
    return texts;
}

void GesturesPaneModel::setValue(int row, double value) {
    if (!settings_ || row < 0 || row >= int(kRows.size())) return;
    auto next = settings_->gestureTuning();
    next.*kRows[size_t(row)].field = float(value);
    settings_->setGestureTuning(next);
}

void GesturesPaneModel::resetToShipped() {
    if (settings_) settings_->setGestureTuning(shippedTuning());
}

} // namespace velto
