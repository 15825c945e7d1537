/*
 * Checks how a key code and a modifier mask become readable text such as "Ctrl+T", that the table
 * of key names is consistent, and that the stored form is read strictly. Modifier names come first
 * in a fixed order, followed by the key's name or, for a code without a name, "#" and the number.
 * When decoding, each member is required and has to fit its integer width, and the kind of error
 * tells the possible failures apart.
 */
#include "VeltoMacKit/deck/DeckKeystroke.h"

#include "VeltoMacKit/deck/DeckJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace velto {
namespace {

using Json = nlohmann::ordered_json;

// The keys as they are pressed here: command is Ctrl, option Alt, control Super.
TEST(DeckKeystrokeTest, ShortcutTextNamesTheLinuxKeysInTheDesktopsOrder) {
    struct Case {
        uint16_t keyCode;
        uint32_t modifiers;
        const char* text;
    };
    // The bits are 0x40000 for Super, 0x100000 for Ctrl, 0x80000 for Alt and 0x20000 for Shift,
    // and the text lists them in that order however the mask was put together. The row with all
    // four set gives "Super+Ctrl+Alt+Shift+T".
    const Case cases[] = {
        {17, 0x100000, "Ctrl+T"},
        {45, 0x100000 | 0x20000, "Ctrl+Shift+N"},
        {0, 0x40000, "Super+A"},
        {96, 0x80000, "Alt+F5"},
        {17, 0x40000 + 0x80000 + 0x20000 + 0x100000, "Super+Ctrl+Alt+Shift+T"},
        {49, 0x20000, "Shift+Space"},
        {50, 0x100000, "Ctrl+`"},
        {42, 0, "\\"},
        {36, 0x40000, "Super+Enter"},
        {48, 0x100000, "Ctrl+Tab"},
        {51, 0, "Backspace"},
        {117, 0, "Delete"},
        {53, 0, "Esc"},
        {115, 0, "Home"},
        {121, 0, "Page Down"},
        {123, 0x80000, "Alt+Left"},
        {111, 0x80000, "Alt+F12"},
        {89, 0, "Keypad 7"},
        {76, 0x100000, "Ctrl+Keypad Enter"},
        {10, 0, "<"},
        {300, 0x100000, "Ctrl+#300"},
        {122, 0x800000, "F1"},    // the function bit is not a key of its own
        {0, 0x10000 | 0xff, "A"}, // nor caps lock or device bits
        {65535, 0, "#65535"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeckKeystroke::shortcutText(c.keyCode, c.modifiers), c.text) << c.keyCode;
    // The member function uses only the code and the mask, so the label "New window" does not
    // appear. The extra parentheses keep the macro from splitting its arguments at the commas
    // inside the braces.
    EXPECT_EQ((DeckKeystroke{45, DeckKeystroke::command, true, "New window"}.shortcutText()), "Ctrl+N");
}

TEST(DeckKeystrokeTest, EveryNamedCodeHasOneName) {
    std::set<uint16_t> codes;
    for (const auto& [code, name] : DeckKeystroke::keyNames()) {
        // insert() reports false for a code already seen, so a code listed twice in the table
        // fails here.
        EXPECT_TRUE(codes.insert(code).second) << code;
        EXPECT_EQ(DeckKeystroke::keyName(code), name);
    }
    EXPECT_EQ(DeckKeystroke::keyName(25), "9");
    // Code 127 has no entry in the table and falls back to its number.
    EXPECT_EQ(DeckKeystroke::keyName(127), "#127");
}

TEST(DeckKeystrokeTest, JsonRequiresEveryMemberWithinItsWidth) {
    // Two modifier bits together: 0x100000 + 0x20000 is 0x120000, written as 1179648.
    const DeckKeystroke k{17, 0x120000, true, "Reopen tab"};
    const Json written = k;
    EXPECT_EQ(written.dump(),
              R"({"keyCode":17,"modifiers":1179648,"activateFirst":true,"label":"Reopen tab"})");
    EXPECT_EQ(written.get<DeckKeystroke>(), k);
    // These are the largest values that fit, 65535 in 16 bits and 4294967295 in 32. The members
    // may come in any order, and the unknown "x" is ignored.
    EXPECT_EQ(
        Json::parse(R"({"label":"","activateFirst":false,"modifiers":4294967295,"keyCode":65535,"x":1})")
            .get<DeckKeystroke>(),
        (DeckKeystroke{65535, 0xFFFFFFFF, false, ""}));

    struct Bad {
        const char* json;
        DeckJsonError::Kind kind;
    };
    // A number that the field cannot hold, whether too large, negative or fractional, is
    // dataCorrupted; 4294967296 is just one past the limit. A value of the wrong JSON type is
    // typeMismatch, including 1 for a boolean. A null is valueNotFound and an absent member
    // keyNotFound.
    const Bad bad[] = {
        {R"({"keyCode":17,"modifiers":0,"label":""})", DeckJsonError::Kind::keyNotFound},
        {R"({"keyCode":70000,"modifiers":0,"activateFirst":false,"label":""})",
         DeckJsonError::Kind::dataCorrupted},
        {R"({"keyCode":-1,"modifiers":0,"activateFirst":false,"label":""})",
         DeckJsonError::Kind::dataCorrupted},
        {R"({"keyCode":1.5,"modifiers":0,"activateFirst":false,"label":""})",
         DeckJsonError::Kind::dataCorrupted},
        {R"({"keyCode":1,"modifiers":4294967296,"activateFirst":false,"label":""})",
         DeckJsonError::Kind::dataCorrupted},
        {R"({"keyCode":"1","modifiers":0,"activateFirst":false,"label":""})",
         DeckJsonError::Kind::typeMismatch},
        {R"({"keyCode":1,"modifiers":0,"activateFirst":1,"label":""})", DeckJsonError::Kind::typeMismatch},
        {R"({"keyCode":1,"modifiers":0,"activateFirst":false,"label":null})",
         DeckJsonError::Kind::valueNotFound},
        {R"([17])", DeckJsonError::Kind::typeMismatch},
    };
    for (const auto& b : bad) {
        try {
            Json::parse(b.json).get<DeckKeystroke>();
            ADD_FAILURE() << b.json;
        } catch (const DeckJsonError& e) {
            EXPECT_EQ(e.kind(), b.kind) << b.json << " " << e.description();
        }
    }
}

} // namespace
} // namespace velto
