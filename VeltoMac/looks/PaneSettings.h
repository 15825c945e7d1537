#pragma once

// The hub's four values that the Gestures and Appearance panes edit: the strip tile, the gesture tuning, the
// deck's glass appearance and the trackpad look. Reads come from the hub and follow its changes; every write
// of both panes goes through write() below, straight to the hub's setter.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoCore/wire/Messages.h"
#include "VeltoCore/wire/TrackpadTheme.h"
#endif

#include <QObject>
#include <cstdint>
#include <memory>

namespace velto {

class VeltoServer;

class PaneSettings : public QObject {
    Q_OBJECT

public:
    // Follows the hub until destroyed; without a hub it keeps the panes' values itself, starting from the
    // shipped ones.
    explicit PaneSettings(std::shared_ptr<VeltoServer> hub, QObject* parent = nullptr);
    ~PaneSettings() override;

    // The value a pane shows: the hub's; without one, what the panes wrote last.
    bool stripTileEnabled() const;
    GestureTuningMessage gestureTuning() const;
    DeckAppearanceMessage deckAppearance() const;
    TrackpadTheme trackpadLook() const;

    void setStripTileEnabled(bool enabled);
    void setGestureTuning(const GestureTuningMessage& tuning);
    void setDeckAppearance(const DeckAppearanceMessage& appearance);
    void setTrackpadLook(TrackpadTheme look);

Q_SIGNALS:
    void stripTileEnabledChanged();
    void gestureTuningChanged();
    void deckAppearanceChanged();
    void trackpadLookChanged();

private:
    struct Values {
        bool stripTileEnabled = true;
        GestureTuningMessage gestureTuning = GestureTuningMessage::from(GestureThresholds{});
        DeckAppearanceMessage deckAppearance = DeckAppearanceMessage::shipped();
        TrackpadTheme trackpadLook = kShippedTrackpadTheme;
    };

    template <typename T>
    void write(void (VeltoServer::*set)(T), T Values::*kept, T value, void (PaneSettings::*changed)());
    void hubChanged(uint8_t property);

    std::shared_ptr<VeltoServer> hub_;
    uint64_t observer_ = 0;
    // Only without a hub.
    Values kept_;
};

} // namespace velto
