#pragma once

// The real Linux backends a deck press acts on: applications and their windows through the window manager's
// EWMH lists, the X11 clipboard, desktop entries opened through GIO, programs spawned without a shell, the
// desktop's screenshot, recording and camera tools, DPMS, logind's session lock, and the in-process actions
// over the input injector, AT-SPI menus, PulseAudio and child processes.

#include "VeltoMacKit/HubSeams.h"
#include "VeltoMacKit/actions/AudioMutes.h"
#include "VeltoMacKit/actions/DeckDesktop.h"
#include "VeltoMacKit/actions/DesktopWindows.h"
#include "VeltoMacKit/actions/MenuItemClicker.h"
#include "VeltoMacKit/actions/RunningApplications.h"
#include "VeltoMacKit/actions/SliderBridge.h"
#include "VeltoMacKit/studio/OBSClient.h"
#include "VeltoMacKit/surfaces/Workspace.h"
#include "input/HotKeyProvider.h"
#include "input/InputInjector.h"
#include "input/MissionControlOverlay.h"

#include <memory>
#include <string>

namespace velto {

// The hub's one streaming-studio client, as the deck's remote control and as the scene the hub follows.
class StudioClientRemote final : public StudioRemote, public StudioSeam {
public:
    explicit StudioClientRemote(std::shared_ptr<OBSClient> client)
        : client_(std::move(client)) {}
    void connectIfNeeded() override { client_->connectIfNeeded(); }
    void setScene(std::string name) override { client_->setScene(std::move(name)); }
    void setOnSceneChanged(std::function<void()> callback) override {
        client_->setOnSceneChanged(std::move(callback));
    }
    std::optional<std::string> currentScene() const override { return client_->currentScene(); }
    const std::shared_ptr<OBSClient>& client() const { return client_; }

private:
    std::shared_ptr<OBSClient> client_;
};

// The phone's sliders on this desktop: its sound server, backlight and music player, through the slider
// bridge.
class SliderTargets final : public SliderSeam {
public:
    explicit SliderTargets(std::shared_ptr<SliderBridge> bridge)
        : bridge_(std::move(bridge)) {}
    void apply(const SliderSetMessage& message) override { bridge_->set(message.kind, message.value); }
    asio::awaitable<SliderStateMessage> state(std::optional<SliderSetMessage::Kind> left,
                                              std::optional<SliderSetMessage::Kind> right) override;

private:
    std::shared_ptr<SliderBridge> bridge_;
};

struct DesktopDeck {
    struct Options {
        // The X display; $DISPLAY when empty.
        std::string displayName;
        // The one injector the sessions post through as well.
        std::shared_ptr<InputInjector> injector;
        std::shared_ptr<HotKeyProvider> hotKeys;
        std::shared_ptr<MissionControlOverlay> overlay;
        // Shared with the phone surfaces.
        std::shared_ptr<Workspace> workspace;
        std::shared_ptr<RunningApplications> processes;
        // Other apps' windows, shared with the menu reader; one of its own on the display when none.
        std::shared_ptr<DesktopWindows> windows;
        std::shared_ptr<MenuItemClicker> menus;
        // The microphone's mute, shared with the gain slider.
        std::shared_ptr<AudioInputMute> microphone;
        std::shared_ptr<AudioDevices> audio;
        // The streaming studio's remote control; none leaves scene keys without effect.
        std::shared_ptr<StudioRemote> studio;
        // Puts the picture at a path on the clipboard, from any thread; none leaves screenshots on disk only.
        std::function<void(const std::string&)> imageToClipboard;
        // The media players, shared with the music slider.
        std::shared_ptr<MediaPlayerRemote> players;
    };

    // Never fails: a display that does not open gives no applications and no clipboard text.
    static DeckDesktop ports(Options options);
};

} // namespace velto
