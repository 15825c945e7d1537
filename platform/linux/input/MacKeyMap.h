#pragma once

// The Mac's virtual key codes (the form every stored keystroke and hot key keeps) mapped onto X keysyms
// and Linux input key codes. Key positions follow the US layout, as the Mac's codes do.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct _XDisplay;

namespace velto {

struct MacKeyMap {
    struct Entry {
        uint16_t macKeyCode;
        unsigned long keysym; // X keysym
        uint16_t evdevCode;   // Linux input key code
    };

    // The modifier keys that express event flags.
    static constexpr uint16_t kCommand = 0x37;
    static constexpr uint16_t kShift = 0x38;
    static constexpr uint16_t kOption = 0x3A;
    static constexpr uint16_t kControl = 0x3B;

    // A media key, by the system's auxiliary-control key type.
    struct MediaKeyEntry {
        uint16_t keyType;
        unsigned long keysym;
        uint16_t evdevCode;
    };

    static std::span<const Entry> entries();
    // Play/pause (16), next (17), previous (18) and mute (7).
    static std::span<const MediaKeyEntry> mediaKeys();
    static std::optional<MediaKeyEntry> mediaKey(uint16_t keyType);
    static std::optional<unsigned long> keysym(uint16_t macKeyCode);
    static std::optional<uint16_t> evdevCode(uint16_t macKeyCode);
    // The key a keysym sits on; letters of either case give the same key.
    static std::optional<uint16_t> macKeyCode(unsigned long keysym);
    // The key a pressed X key stands for, given the keysyms it carries, most wanted first (its levels in the
    // active group, then in the first): the first keysym the table knows. A keypad digit's first level is
    // its navigation keysym, so the digit on its second level names it.
    static std::optional<uint16_t> macKeyCodeOfKey(std::span<const unsigned long> keysyms);
    // The keysyms a pressed X key carries, in that order: its levels in the group the event's `state`
    // selects, then in the first group.
    static std::vector<unsigned long> keysymsOfKey(_XDisplay* display, unsigned keycode, unsigned state);
    // Command, shift, caps lock, option, control, their right-hand twins and fn: keys that only modify.
    static bool isModifierKey(uint16_t macKeyCode);
};

} // namespace velto
