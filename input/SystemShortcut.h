#pragma once

// Types the user's own keyboard shortcut for a system action (Mission Control, application windows,
// show desktop, one Space left or right), so that whatever combination they chose is honoured.

#include "input/HotKeyProvider.h"
#include "input/InputInjector.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace velto {

class SystemShortcut {
public:
    // The system's symbolic hot key numbers.
    enum class Identifier : uint32_t {
        missionControl = 32,
        applicationWindows = 33,
        showDesktop = 36,
        moveLeftSpace = 79,
        moveRightSpace = 81,
        // The next window of the app in front.
        nextWindowOfApp = 27,
    };
    // The five a phone may ask for; the next window of the app is the deck's own.
    static std::optional<Identifier> identifierFromRaw(uint32_t raw);

    // A looked-up combination.
    struct HotKey {
        uint16_t keyCode = 0;
        EventFlags flags;
        constexpr bool operator==(const HotKey&) const = default;
    };

    // Without a provider every lookup answers none.
    explicit SystemShortcut(std::shared_ptr<HotKeyProvider> hotKeys);

    // The user's current combination, or none when it is unavailable or switched off.
    std::optional<HotKey> hotKey(Identifier identifier) const;
    // Posts the current combination through `source`; nothing when unavailable.
    void press(Identifier identifier, InputInjector& source) const;
    // Posts one key stroke: key down, then key up, with the flags on both.
    static void press(uint16_t keyCode, EventFlags flags, InputInjector& source);
    // The shift, control, option, command and fn bits of a raw modifier word; every other bit dropped.
    static EventFlags flags(int64_t modifierWord);

    // The deck actions' names for the same three operations.
    static EventFlags eventFlags(uint32_t modifierWord) { return flags(int64_t(modifierWord)); }
    static void postKeystroke(uint16_t keyCode, EventFlags flags, InputInjector& source) {
        press(keyCode, flags, source);
    }
    void post(Identifier identifier, InputInjector& source) const { press(identifier, source); }

private:
    std::shared_ptr<HotKeyProvider> hotKeys_;
};

} // namespace velto
