#pragma once

// A hub on a virtual clock with fakes for every port, made with the settings the panes edit already stored,
// and pane settings over it. Only this file's source sees the hub's header.

#include "VeltoMac/looks/PaneSettings.h"

#include <memory>
#include <optional>

namespace velto::test {

class LooksTestHub {
public:
    struct Stored {
        std::optional<bool> stripTileEnabled;
        std::optional<GestureTuningMessage> gestureTuning;
        std::optional<DeckAppearanceMessage> deckAppearance;
        std::optional<TrackpadTheme> trackpadLook;
    };

    explicit LooksTestHub(const Stored& stored = {});
    ~LooksTestHub();

    // What the hub itself holds now.
    bool stripTileEnabled() const;
    GestureTuningMessage gestureTuning() const;
    DeckAppearanceMessage deckAppearance() const;
    TrackpadTheme trackpadLook() const;

    // The panes' settings over this hub.
    PaneSettings& settings() { return *settings_; }

private:
    struct Harness;
    std::unique_ptr<Harness> harness_;
    std::unique_ptr<PaneSettings> settings_;
};

} // namespace velto::test
