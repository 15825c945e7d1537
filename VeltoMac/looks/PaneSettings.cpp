#include "VeltoMac/looks/PaneSettings.h"

#include "VeltoMacKit/VeltoServer.h"

namespace velto {

PaneSettings::PaneSettings(std::shared_ptr<VeltoServer> hub, QObject* parent)
    : QObject(parent)
    , hub_(std::move(hub)) {
    if (hub_) observer_ = hub_->addObserver([this](VeltoServer::Property p) { hubChanged(uint8_t(p)); });
}

PaneSettings::~PaneSettings() {
    if (hub_) hub_->removeObserver(observer_);
}

bool PaneSettings::stripTileEnabled() const {
    if (pending_.stripTileEnabled) return *pending_.stripTileEnabled;
    return hub_ ? hub_->stripTileEnabled() : true;
}

GestureTuningMessage PaneSettings::gestureTuning() const {
    if (pending_.gestureTuning) return *pending_.gestureTuning;
    return hub_ ? hub_->gestureTuning() : GestureTuningMessage::from(GestureThresholds{});
}

DeckAppearanceMessage PaneSettings::deckAppearance() const {
    if (pending_.deckAppearance) return *pending_.deckAppearance;
    return hub_ ? hub_->deckAppearance() : DeckAppearanceMessage::shipped();
}

TrackpadTheme PaneSettings::trackpadLook() const {
    if (pending_.trackpadLook) return *pending_.trackpadLook;
    return hub_ ? hub_->trackpadLook() : kShippedTrackpadTheme;
}

// The one place both panes write the hub. SETTINGS ISSUE: the hub has read accessors only; once it has
// setters for the strip tile, the gesture tuning, the deck appearance and the trackpad look, each write below
// becomes the hub's setter (whose change handler saves, debounces and pushes) and `pending_` goes.
template <typename T> void PaneSettings::write(std::optional<T>& slot, const T& value, const T& shown) {
    if (value == shown) return;
    slot = value;
    ++writes_;
}

void PaneSettings::setStripTileEnabled(bool enabled) {
    const bool shown = stripTileEnabled();
    write(pending_.stripTileEnabled, enabled, shown);
    if (enabled != shown) Q_EMIT stripTileEnabledChanged();
}

void PaneSettings::setGestureTuning(const GestureTuningMessage& tuning) {
    const auto shown = gestureTuning();
    write(pending_.gestureTuning, tuning, shown);
    if (tuning != shown) Q_EMIT gestureTuningChanged();
}

void PaneSettings::setDeckAppearance(const DeckAppearanceMessage& appearance) {
    const auto shown = deckAppearance();
    write(pending_.deckAppearance, appearance, shown);
    if (appearance != shown) Q_EMIT deckAppearanceChanged();
}

void PaneSettings::setTrackpadLook(TrackpadTheme look) {
    const auto shown = trackpadLook();
    write(pending_.trackpadLook, look, shown);
    if (look != shown) Q_EMIT trackpadLookChanged();
}

// A change the hub reports is newer than what the panes wrote before it.
void PaneSettings::hubChanged(uint8_t property) {
    switch (VeltoServer::Property(property)) {
    case VeltoServer::Property::stripTileEnabled:
        pending_.stripTileEnabled.reset();
        Q_EMIT stripTileEnabledChanged();
        break;
    case VeltoServer::Property::gestureTuning:
        pending_.gestureTuning.reset();
        Q_EMIT gestureTuningChanged();
        break;
    case VeltoServer::Property::deckAppearance:
        pending_.deckAppearance.reset();
        Q_EMIT deckAppearanceChanged();
        break;
    case VeltoServer::Property::trackpadLook:
        pending_.trackpadLook.reset();
        Q_EMIT trackpadLookChanged();
        break;
    default:
        break;
    }
}

} // namespace velto
