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
    return hub_ ? hub_->stripTileEnabled() : kept_.stripTileEnabled;
}

GestureTuningMessage PaneSettings::gestureTuning() const {
    return hub_ ? hub_->gestureTuning() : kept_.gestureTuning;
}

DeckAppearanceMessage PaneSettings::deckAppearance() const {
    return hub_ ? hub_->deckAppearance() : kept_.deckAppearance;
}

TrackpadTheme PaneSettings::trackpadLook() const {
    return hub_ ? hub_->trackpadLook() : kept_.trackpadLook;
}

// The one place both panes write. The hub's setter ignores an equal value; a real change it stores,
// debounces and pushes, and reports back through hubChanged. A dragged slider writes every step: the hub
// does the debouncing.
template <typename T>
void PaneSettings::write(void (VeltoServer::*set)(T), T Values::*kept, T value,
                         void (PaneSettings::*changed)()) {
    if (hub_) {
        (*hub_.*set)(std::move(value));
        return;
    }
    if (kept_.*kept == value) return;
    kept_.*kept = std::move(value);
    Q_EMIT(this->*changed)();
}

void PaneSettings::setStripTileEnabled(bool enabled) {
    write(&VeltoServer::setStripTileEnabled, &Values::stripTileEnabled, enabled,
          &PaneSettings::stripTileEnabledChanged);
}

void PaneSettings::setGestureTuning(const GestureTuningMessage& tuning) {
    write(&VeltoServer::setGestureTuning, &Values::gestureTuning, tuning,
          &PaneSettings::gestureTuningChanged);
}

void PaneSettings::setDeckAppearance(const DeckAppearanceMessage& appearance) {
    write(&VeltoServer::setDeckAppearance, &Values::deckAppearance, appearance,
          &PaneSettings::deckAppearanceChanged);
}

void PaneSettings::setTrackpadLook(TrackpadTheme look) {
    write(&VeltoServer::setTrackpadLook, &Values::trackpadLook, look, &PaneSettings::trackpadLookChanged);
}

void PaneSettings::hubChanged(uint8_t property) {
    switch (VeltoServer::Property(property)) {
    case VeltoServer::Property::stripTileEnabled:
        Q_EMIT stripTileEnabledChanged();
        break;
    case VeltoServer::Property::gestureTuning:
        Q_EMIT gestureTuningChanged();
        break;
    case VeltoServer::Property::deckAppearance:
        Q_EMIT deckAppearanceChanged();
        break;
    case VeltoServer::Property::trackpadLook:
        Q_EMIT trackpadLookChanged();
        break;
    default:
        break;
    }
}

} // namespace velto
