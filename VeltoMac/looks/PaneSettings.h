#pragma once

// The hub's four values that the Gestures and Appearance panes edit: the strip tile, the gesture tuning, the
// deck's glass appearance and the trackpad look. Reads come from the hub and follow its changes; every write
// of both panes goes through write() below, which holds it as pending until the hub takes it.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoCore/wire/Messages.h"
#include "VeltoCore/wire/TrackpadTheme.h"
#endif

#include <QObject>
#include <cstdint>
#include <memory>
#include <optional>

namespace velto {

class VeltoServer;

class PaneSettings : public QObject {
    Q_OBJECT

public:
    // What the panes wrote that the hub has not taken yet.
    struct Pending {
        std::optional<bool> stripTileEnabled;
        std::optional<GestureTuningMessage> gestureTuning;
        std::optional<DeckAppearanceMessage> deckAppearance;
        std::optional<TrackpadTheme> trackpadLook;
        bool operator==(const Pending&) const = default;
    };

    // Follows the hub until destroyed; without a hub it starts from the shipped values.
    explicit PaneSettings(std::shared_ptr<VeltoServer> hub, QObject* parent = nullptr);
    ~PaneSettings() override;

    // The value a pane shows: what it wrote last, else the hub's.
    bool stripTileEnabled() const;
    GestureTuningMessage gestureTuning() const;
    DeckAppearanceMessage deckAppearance() const;
    TrackpadTheme trackpadLook() const;

    void setStripTileEnabled(bool enabled);
    void setGestureTuning(const GestureTuningMessage& tuning);
    void setDeckAppearance(const DeckAppearanceMessage& appearance);
    void setTrackpadLook(TrackpadTheme look);

    const Pending& pending() const { return pending_; }
    // How many writes reached write(); a write of the value already shown is not one.
    uint64_t writes() const { return writes_; }

Q_SIGNALS:
    void stripTileEnabledChanged();
    void gestureTuningChanged();
    void deckAppearanceChanged();
    void trackpadLookChanged();

private:
    template <typename T> void write(std::optional<T>& slot, const T& value, const T& shown);
    void hubChanged(uint8_t property);

    std::shared_ptr<VeltoServer> hub_;
    uint64_t observer_ = 0;
    Pending pending_;
    uint64_t writes_ = 0;
};

} // namespace velto
