#pragma once

// Turns the X11 displays off at once through DPMS; any input wakes them, as the screen saver would.

#include <string>

namespace velto {

struct X11DisplayPower {
    // False without a display or without DPMS. `displayName` empty: $DISPLAY.
    static bool sleepDisplays(const std::string& displayName = {});
    // Whether the server offers DPMS (Xvfb, for one, does not).
    static bool isAvailable(const std::string& displayName = {});
    // Whether the server reports its monitors off, for checking.
    static bool displaysAreOff(const std::string& displayName = {});
};

} // namespace velto
