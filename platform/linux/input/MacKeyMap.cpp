/*
 * Translates between Mac virtual key codes, X keysyms and the kernel's evdev codes through two
 * constant tables searched from the top. Posting goes from a Mac code or media key type to a
 * keysym or evdev code. Reading goes the other way: keysymsOfKey lists what an X keycode can type,
 * and macKeyCodeOfKey picks the first of those symbols that the table knows. Nothing here changes
 * after start, and a key without an entry comes back as an empty optional.
 */
#include "platform/linux/input/MacKeyMap.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <algorithm>
#include <linux/input-event-codes.h>

namespace velto {

namespace {

// Caps lock and fn are never posted, so they have no entry.
constexpr MacKeyMap::Entry kEntries[] = {
    {0x00, XK_a, KEY_A},
    {0x01, XK_s, KEY_S},
    {0x02, XK_d, KEY_D},
    {0x03, XK_f, KEY_F},
    {0x04, XK_h, KEY_H},
    {0x05, XK_g, KEY_G},
    {0x06, XK_z, KEY_Z},
    {0x07, XK_x, KEY_X},
    {0x08, XK_c, KEY_C},
    {0x09, XK_v, KEY_V},
    {0x0A, XK_less, KEY_102ND},
    {0x0B, XK_b, KEY_B},
    {0x0C, XK_q, KEY_Q},
    {0x0D, XK_w, KEY_W},
    {0x0E, XK_e, KEY_E},
    {0x0F, XK_r, KEY_R},
    {0x10, XK_y, KEY_Y},
    {0x11, XK_t, KEY_T},
    {0x12, XK_1, KEY_1},
    {0x13, XK_2, KEY_2},
    {0x14, XK_3, KEY_3},
    {0x15, XK_4, KEY_4},
    {0x16, XK_6, KEY_6},
    {0x17, XK_5, KEY_5},
    {0x18, XK_equal, KEY_EQUAL},
    {0x19, XK_9, KEY_9},
    {0x1A, XK_7, KEY_7},
    {0x1B, XK_minus, KEY_MINUS},
    {0x1C, XK_8, KEY_8},
    {0x1D, XK_0, KEY_0},
    {0x1E, XK_bracketright, KEY_RIGHTBRACE},
    {0x1F, XK_o, KEY_O},
    {0x20, XK_u, KEY_U},
    {0x21, XK_bracketleft, KEY_LEFTBRACE},
    {0x22, XK_i, KEY_I},
    {0x23, XK_p, KEY_P},
    {0x24, XK_Return, KEY_ENTER},
    {0x25, XK_l, KEY_L},
    {0x26, XK_j, KEY_J},
    {0x27, XK_apostrophe, KEY_APOSTROPHE},
    {0x28, XK_k, KEY_K},
    {0x29, XK_semicolon, KEY_SEMICOLON},
    {0x2A, XK_backslash, KEY_BACKSLASH},
    {0x2B, XK_comma, KEY_COMMA},
    {0x2C, XK_slash, KEY_SLASH},
    {0x2D, XK_n, KEY_N},
    {0x2E, XK_m, KEY_M},
    {0x2F, XK_period, KEY_DOT},
    {0x30, XK_Tab, KEY_TAB},
    {0x31, XK_space, KEY_SPACE},
    {0x32, XK_grave, KEY_GRAVE},
    {0x33, XK_BackSpace, KEY_BACKSPACE},
    {0x35, XK_Escape, KEY_ESC},
    // command → Ctrl, control → Super, option → Alt.
    {0x36, XK_Control_R, KEY_RIGHTCTRL},
    {0x37, XK_Control_L, KEY_LEFTCTRL},
    {0x38, XK_Shift_L, KEY_LEFTSHIFT},
    {0x3A, XK_Alt_L, KEY_LEFTALT},
    {0x3B, XK_Super_L, KEY_LEFTMETA},
    {0x3C, XK_Shift_R, KEY_RIGHTSHIFT},
    {0x3D, XK_Alt_R, KEY_RIGHTALT},
    {0x3E, XK_Super_R, KEY_RIGHTMETA},
    {0x40, XK_F17, KEY_F17},
    {0x41, XK_KP_Decimal, KEY_KPDOT},
    {0x43, XK_KP_Multiply, KEY_KPASTERISK},
    {0x45, XK_KP_Add, KEY_KPPLUS},
    {0x48, XF86XK_AudioRaiseVolume, KEY_VOLUMEUP},
    {0x49, XF86XK_AudioLowerVolume, KEY_VOLUMEDOWN},
    {0x4A, XF86XK_AudioMute, KEY_MUTE},
    {0x4B, XK_KP_Divide, KEY_KPSLASH},
    {0x4C, XK_KP_Enter, KEY_KPENTER},
    {0x4E, XK_KP_Subtract, KEY_KPMINUS},
    {0x4F, XK_F18, KEY_F18},
    {0x50, XK_F19, KEY_F19},
    {0x51, XK_KP_Equal, KEY_KPEQUAL},
    {0x52, XK_KP_0, KEY_KP0},
    {0x53, XK_KP_1, KEY_KP1},
    {0x54, XK_KP_2, KEY_KP2},
    {0x55, XK_KP_3, KEY_KP3},
    {0x56, XK_KP_4, KEY_KP4},
    {0x57, XK_KP_5, KEY_KP5},
    {0x58, XK_KP_6, KEY_KP6},
    {0x59, XK_KP_7, KEY_KP7},
    {0x5A, XK_F20, KEY_F20},
    {0x5B, XK_KP_8, KEY_KP8},
    {0x5C, XK_KP_9, KEY_KP9},
    {0x60, XK_F5, KEY_F5},
    {0x61, XK_F6, KEY_F6},
    {0x62, XK_F7, KEY_F7},
    {0x63, XK_F3, KEY_F3},
    {0x64, XK_F8, KEY_F8},
    {0x65, XK_F9, KEY_F9},
    {0x67, XK_F11, KEY_F11},
    {0x69, XK_F13, KEY_F13},
    {0x6A, XK_F16, KEY_F16},
    {0x6B, XK_F14, KEY_F14},
    {0x6D, XK_F10, KEY_F10},
    {0x6F, XK_F12, KEY_F12},
    {0x71, XK_F15, KEY_F15},
    {0x72, XK_Insert, KEY_INSERT}, // the Help key sits where Insert is
    {0x73, XK_Home, KEY_HOME},
    {0x74, XK_Prior, KEY_PAGEUP},
    {0x75, XK_Delete, KEY_DELETE},
    {0x76, XK_F4, KEY_F4},
    {0x77, XK_End, KEY_END},
    {0x78, XK_F2, KEY_F2},
    {0x79, XK_Next, KEY_PAGEDOWN},
    {0x7A, XK_F1, KEY_F1},
    {0x7B, XK_Left, KEY_LEFT},
    {0x7C, XK_Right, KEY_RIGHT},
    {0x7D, XK_Down, KEY_DOWN},
    {0x7E, XK_Up, KEY_UP},
};

// These numbers are key types, a separate numbering from the virtual key codes above: 7 is mute
// here, while 0x07 in kEntries is the X key. The two must not be looked up in each other's table.
constexpr MacKeyMap::MediaKeyEntry kMediaKeys[] = {
    {16, XF86XK_AudioPlay, KEY_PLAYPAUSE},
    {17, XF86XK_AudioNext, KEY_NEXTSONG},
    {18, XF86XK_AudioPrev, KEY_PREVIOUSSONG},
    {7, XF86XK_AudioMute, KEY_MUTE},
};

// The pointer leads into the constant table, so it stays valid and is never freed; null means the
// code has no entry.
const MacKeyMap::Entry* find(uint16_t macKeyCode) {
    const auto it = std::find_if(std::begin(kEntries), std::end(kEntries),
                                 [&](const auto& e) { return e.macKeyCode == macKeyCode; });
    return it == std::end(kEntries) ? nullptr : &*it;
}

} // namespace

std::span<const MacKeyMap::Entry> MacKeyMap::entries() {
    return kEntries;
}

std::span<const MacKeyMap::MediaKeyEntry> MacKeyMap::mediaKeys() {
    return kMediaKeys;
}

// Volume up and down have no key type here, so they give nothing; they are reached by their
// virtual key codes 0x48 and 0x49 instead.
std::optional<MacKeyMap::MediaKeyEntry> MacKeyMap::mediaKey(uint16_t keyType) {
    for (const auto& e : kMediaKeys)
        if (e.keyType == keyType) return e;
    return std::nullopt;
}

std::optional<unsigned long> MacKeyMap::keysym(uint16_t macKeyCode) {
    if (const auto* e = find(macKeyCode)) return e->keysym;
    return std::nullopt;
}

std::optional<uint16_t> MacKeyMap::evdevCode(uint16_t macKeyCode) {
    if (const auto* e = find(macKeyCode)) return e->evdevCode;
    return std::nullopt;
}

std::optional<uint16_t> MacKeyMap::macKeyCode(unsigned long keysym) {
    // The table holds letters in lower case only, so capitals are folded first: XK_Q (0x51)
    // becomes XK_q (0x71) and finds 0x0C. Other shifted symbols are not folded, so XK_exclam finds
    // nothing.
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    for (const auto& e : kEntries)
        if (e.keysym == keysym) return e.macKeyCode;
    return std::nullopt;
}

// Order decides: the first symbol with an entry wins. For a key that types ampersand and, shifted,
// 1, the ampersand has no entry and the 1 gives 0x12.
std::optional<uint16_t> MacKeyMap::macKeyCodeOfKey(std::span<const unsigned long> keysyms) {
    for (const unsigned long sym : keysyms)
        if (const auto code = macKeyCode(sym)) return code;
    return std::nullopt;
}

std::vector<unsigned long> MacKeyMap::keysymsOfKey(_XDisplay* display, unsigned keycode, unsigned state) {
    std::vector<unsigned long> keysyms;
    // KeyCode is one byte, so a larger keycode would wrap round to another key: 256 would read as
    // 0.
    if (!display || keycode > 255) return keysyms;
    // The layout group sits in bits 13 and 14 of the event state, so a state of 0x2000 means group
    // 1.
    const unsigned group = XkbGroupForCoreState(state);
    // Levels past the key's width read as no symbol.
    for (const unsigned g : {group, 0u}) {
        for (int level = 0; level < 4; ++level)
            if (const KeySym sym = XkbKeycodeToKeysym(display, KeyCode(keycode), int(g), level);
                sym != NoSymbol)
                keysyms.push_back(sym);
        // With group 0 active both passes would be the same, so the second is left out.
        if (group == 0) break;
    }
    return keysyms;
}

bool MacKeyMap::isModifierKey(uint16_t macKeyCode) {
    // The range also takes in caps lock (0x39) and fn (0x3F), which have no entry: true here does
    // not mean that keysym or evdevCode finds the key.
    return macKeyCode >= 0x36 && macKeyCode <= 0x3F;
}

} // namespace velto
