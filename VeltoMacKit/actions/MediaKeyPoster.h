#pragma once

// Presses one of the keyboard's media keys (play or pause, next, previous, mute) by posting a system-defined
// media-key event for the key going down and one for it coming up, back to back.

#include "VeltoMacKit/deck/DeckMediaKey.h"
#include "input/InputInjector.h"

#include <memory>

namespace velto {

class MediaKeyPoster {
public:
    explicit MediaKeyPoster(std::shared_ptr<InputInjector> injector);

    // True when both events were posted; false (and nothing posted) when the desktop takes no input or has
    // no such key (a keymap without the media keys).
    bool post(DeckMediaKey key);

    // The event for the key going down or coming up: data1 is the key type shifted left by 16, with 0xA00
    // (down) or 0xB00 (up); the modifier flags carry the same 0xA00 or 0xB00.
    static SystemDefinedEvent event(DeckMediaKey key, bool down);

private:
    std::shared_ptr<InputInjector> injector_;
};

} // namespace velto
