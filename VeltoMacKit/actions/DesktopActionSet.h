#pragma once

// The in-process desktop actions of a deck press, made of the real action classes: key strokes and the
// user's system shortcuts through the input injector, menus, windows, scripts, media keys and the mutes.

#include "VeltoMacKit/actions/AudioMutes.h"
#include "VeltoMacKit/actions/DeckDesktop.h"
#include "VeltoMacKit/actions/MediaKeyPoster.h"
#include "VeltoMacKit/actions/MenuItemClicker.h"
#include "VeltoMacKit/actions/ScriptRunner.h"
#include "VeltoMacKit/actions/WindowTiler.h"
#include "input/MissionControlOverlay.h"

namespace velto {

class DesktopActionSet final : public DesktopActions {
public:
    struct Parts {
        std::shared_ptr<InputInjector> injector;
        std::shared_ptr<SystemShortcut> shortcuts;
        std::shared_ptr<MenuItemClicker> menus;
        std::shared_ptr<WindowTiler> windows;
        std::shared_ptr<ScriptRunner> scripts;
        std::shared_ptr<MediaKeyPoster> mediaKeys;
        // Shared with the gain slider, which remembers the level a muted microphone comes back to.
        std::shared_ptr<AudioInputMute> microphone;
        std::shared_ptr<SystemOutputMute> output;
        std::shared_ptr<MissionControlOverlay> overview;
    };

    explicit DesktopActionSet(Parts parts)
        : parts_(std::move(parts)) {}

    void postKeystroke(uint16_t keyCode, EventFlags flags) override {
        SystemShortcut::postKeystroke(keyCode, flags, *parts_.injector);
    }
    void postShortcut(SystemShortcut::Identifier identifier) override {
        parts_.shortcuts->post(identifier, *parts_.injector);
    }
    bool postMediaKey(DeckMediaKey key) override { return parts_.mediaKeys->post(key); }
    boost::asio::awaitable<MenuItemClicker::Outcome>
    pressMenuItem(DeckMenuAction action, std::optional<std::string> bundleID) override {
        return parts_.menus->pressOffThread(std::move(action), std::move(bundleID));
    }
    bool tile(DeckTile tile, const std::optional<std::string>& bundleID) override {
        return parts_.windows->tile(tile, bundleID);
    }
    bool toggleFullScreen(const std::optional<std::string>& bundleID) override {
        return parts_.windows->toggleFullScreen(bundleID);
    }
    boost::asio::awaitable<std::optional<std::string>> scriptFailure(std::string source) override {
        return parts_.scripts->failureText(std::move(source));
    }
    uint8_t toggleMicrophone() override { return parts_.microphone->toggle(); }
    uint8_t toggleOutput() override { return parts_.output->toggle(); }
    bool overviewOnScreen() override { return parts_.overview && parts_.overview->isOnScreen(); }

private:
    Parts parts_;
};

} // namespace velto
