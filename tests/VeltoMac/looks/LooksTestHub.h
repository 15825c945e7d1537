#pragma once

// A hub on a virtual clock with fakes for every port, made with the settings the panes edit already stored,
// and pane settings over it. Only this file's source sees the hub's header.

#include "VeltoMac/looks/PaneSettings.h"

#include <cstdint>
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
    // How many changes the hub has reported since it was made.
    int changes() const { return changes_; }

    // The panes' settings over this hub.
    PaneSettings& settings() { return *settings_; }

private:
    struct Harness;
    std::unique_ptr<Harness> harness_;
    std::unique_ptr<PaneSettings> settings_;
    uint64_t observer_ = 0;
    int changes_ = 0;
};

} // namespace velto::test
