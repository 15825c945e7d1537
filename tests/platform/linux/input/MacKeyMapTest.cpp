// The one key table, read both ways: the injector posts a Mac key code as its keysym, and the shortcut
// recorder turns a pressed X key's keysyms back into the Mac key code.

#include "platform/linux/input/MacKeyMap.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace velto {
namespace {

TEST(MacKeyMapTest, EveryKeyReadsBackFromItsKeysym) {
    for (const auto& entry : MacKeyMap::entries())
        EXPECT_EQ(MacKeyMap::macKeyCode(entry.keysym), entry.macKeyCode) << "key " << entry.macKeyCode;
}

TEST(MacKeyMapTest, APressedKeyIsNamedByTheFirstOfItsKeysymsTheTableKnows) {
    struct Case {
        std::vector<unsigned long> keysyms;
        std::optional<uint16_t> macKeyCode;
    };
    const Case cases[] = {
        {{XK_n, XK_N}, 0x2D},
        {{XK_N}, 0x2D},
        {{XK_1, XK_exclam}, 0x12},
        // The shifted level alone names no key.
        {{XK_exclam}, std::nullopt},
        // Keypad keys lead with their navigation keysym.
        {{XK_KP_End, XK_KP_1}, 0x53},
        {{XK_KP_Enter}, 0x4C},
        // The first level wins where a later one names another key.
        {{XK_comma, XK_less}, 0x2B},
        {{XK_less, XK_greater}, 0x0A},
        {{XK_F5}, 0x60},
        {{XK_F12}, 0x6F},
        {{XK_Up}, 0x7E},
        {{XK_Left}, 0x7B},
        {{XK_Escape}, 0x35},
        // An unknown keysym is passed over for the next.
        {{XK_ISO_Level3_Shift, XK_Multi_key}, std::nullopt},
        {{0, XK_Tab}, 0x30},
        {{XK_Caps_Lock}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MacKeyMap::macKeyCodeOfKey(c.keysyms), c.macKeyCode)
            << "first keysym " << (c.keysyms.empty() ? 0 : c.keysyms[0]);
}

TEST(MacKeyMapTest, OnlyModifierKeysCountAsModifiers) {
    for (const unsigned long sym :
         {XK_Control_L, XK_Control_R, XK_Shift_L, XK_Shift_R, XK_Alt_L, XK_Alt_R, XK_Super_L, XK_Super_R})
        EXPECT_TRUE(MacKeyMap::isModifierKey(*MacKeyMap::macKeyCode(sym))) << sym;
    for (const unsigned long sym : {XK_a, XK_space, XK_Escape, XK_F17, XK_KP_Decimal})
        EXPECT_FALSE(MacKeyMap::isModifierKey(*MacKeyMap::macKeyCode(sym))) << sym;
}

} // namespace
} // namespace velto
