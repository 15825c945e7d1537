/*
 * Writes the chosen settings into the harness's defaults, makes the hub from them, then puts the
 * pane settings over that hub. The getters ask the hub directly, so a test can tell whether an
 * edit made through the panes reached it.
 */
#include "tests/VeltoMac/looks/LooksTestHub.h"

#include "VeltoCore/wire/MessageJson.h"
#include "tests/support/HubHarness.h"

namespace velto::test {

struct LooksTestHub::Harness : HubHarness {};

LooksTestHub::LooksTestHub(const Stored& stored)
    : harness_(std::make_unique<Harness>()) {
    auto& defaults = *harness_->defaults;
    // Tests whether a value is present, so a stored false is written too; an absent one leaves its
    // key unset.
    if (stored.stripTileEnabled) defaults.set("com.velto.mac.stripTile.enabled", *stored.stripTileEnabled);
    if (stored.gestureTuning)
        defaults.set("com.velto.mac.gestureTuning", nlohmann::ordered_json(*stored.gestureTuning));
    if (stored.deckAppearance)
        defaults.set("com.velto.mac.deckAppearance", nlohmann::ordered_json(*stored.deckAppearance));
    if (stored.trackpadLook)
        defaults.set("com.velto.mac.trackpadLook", std::string(rawValue(*stored.trackpadLook)));
    harness_->make();
    settings_ = std::make_unique<PaneSettings>(harness_->hub);
}

// The pane settings go before the harness whose hub they use.
LooksTestHub::~LooksTestHub() {
    settings_.reset();
}

bool LooksTestHub::stripTileEnabled() const {
    return harness_->hub->stripTileEnabled();
}
GestureTuningMessage LooksTestHub::gestureTuning() const {
    return harness_->hub->gestureTuning();
}
DeckAppearanceMessage LooksTestHub::deckAppearance() const {
    return harness_->hub->deckAppearance();
}
TrackpadTheme LooksTestHub::trackpadLook() const {
    return harness_->hub->trackpadLook();
}

} // namespace velto::test
