#pragma once

// What a shortcut recorder hands its row: the pressed key with the four modifiers a stored chord keeps
// (shift, control, option, command), always bringing the app forward first and without a name of its own.

#ifndef Q_MOC_RUN
#include "VeltoMacKit/deck/DeckKeystroke.h"
#endif

#include <cstdint>

namespace velto {

struct ShortcutRecorder {
    static constexpr uint32_t keptModifiers =
        DeckKeystroke::shift | DeckKeystroke::control | DeckKeystroke::option | DeckKeystroke::command;

    // `flags` are the key event's modifier flags; caps lock, the keypad and fn never reach the chord.
    static DeckKeystroke keystroke(uint16_t keyCode, uint32_t flags) {
        return DeckKeystroke{keyCode, flags & keptModifiers, true, ""};
    }
};

} // namespace velto
