#include "VeltoMacKit/deck/DeckKeystroke.h"

#include "VeltoMacKit/deck/DeckJson.h"
#include "VeltoMacKit/deck/HashFields.h"

#include <array>

namespace velto {
namespace {

// Code to name: the Linux names of the keys these codes are posted as, the letters upper case.
const std::vector<std::pair<uint16_t, std::string_view>>& keyNameTable() {
    static const std::vector<std::pair<uint16_t, std::string_view>> table{
        {0, "A"},           {1, "S"},
        {2, "D"},           {3, "F"},
        {4, "H"},           {5, "G"},
        {6, "Z"},           {7, "X"},
        {8, "C"},           {9, "V"},
        {11, "B"},          {12, "Q"},
        {13, "W"},          {14, "E"},
        {15, "R"},          {16, "Y"},
        {17, "T"},          {31, "O"},
        {32, "U"},          {34, "I"},
        {35, "P"},          {37, "L"},
        {38, "J"},          {40, "K"},
        {45, "N"},          {46, "M"},
        {18, "1"},          {19, "2"},
        {20, "3"},          {21, "4"},
        {23, "5"},          {22, "6"},
        {26, "7"},          {28, "8"},
        {25, "9"},          {29, "0"},
        {36, "Enter"},      {48, "Tab"},
        {49, "Space"},      {51, "Backspace"},
        {53, "Esc"},        {123, "Left"},
        {124, "Right"},     {125, "Down"},
        {126, "Up"},        {116, "Page Up"},
        {121, "Page Down"}, {115, "Home"},
        {119, "End"},       {117, "Delete"},
        {114, "Insert"},    {122, "F1"},
        {120, "F2"},        {99, "F3"},
        {118, "F4"},        {96, "F5"},
        {97, "F6"},         {98, "F7"},
        {100, "F8"},        {101, "F9"},
        {109, "F10"},       {103, "F11"},
        {111, "F12"},       {105, "F13"},
        {107, "F14"},       {113, "F15"},
        {106, "F16"},       {64, "F17"},
        {79, "F18"},        {80, "F19"},
        {90, "F20"},        {27, "-"},
        {24, "="},          {33, "["},
        {30, "]"},          {41, ";"},
        {39, "'"},          {43, ","},
        {47, "."},          {44, "/"},
        {42, "\\"},         {50, "`"},
        {10, "<"},          {82, "Keypad 0"},
        {83, "Keypad 1"},   {84, "Keypad 2"},
        {85, "Keypad 3"},   {86, "Keypad 4"},
        {87, "Keypad 5"},   {88, "Keypad 6"},
        {89, "Keypad 7"},   {91, "Keypad 8"},
        {92, "Keypad 9"},   {65, "Keypad ."},
        {67, "Keypad *"},   {69, "Keypad +"},
        {75, "Keypad /"},   {78, "Keypad -"},
        {81, "Keypad ="},   {76, "Keypad Enter"},
        {72, "Volume Up"},  {73, "Volume Down"},
        {74, "Mute"},       {55, "Ctrl"},
        {54, "Ctrl"},       {56, "Shift"},
        {60, "Shift"},      {58, "Alt"},
        {61, "Alt"},        {59, "Super"},
        {62, "Super"},
    };
    return table;
}

// Every named code is below 128.
const std::array<std::string_view, 128>& namesByCode() {
    static const auto table = [] {
        std::array<std::string_view, 128> t{};
        for (const auto& [code, name] : keyNameTable())
            t[code] = name;
        return t;
    }();
    return table;
}

} // namespace

const std::vector<std::pair<uint16_t, std::string_view>>& DeckKeystroke::keyNames() {
    return keyNameTable();
}

std::string DeckKeystroke::keyName(uint16_t keyCode) {
    if (keyCode < 128 && !namesByCode()[keyCode].empty()) return std::string(namesByCode()[keyCode]);
    return "#" + std::to_string(keyCode);
}

std::string DeckKeystroke::shortcutText(uint16_t keyCode, uint32_t modifiers) {
    // The keys these bits are posted as, in the desktop's usual order: control is Super, command Ctrl.
    std::string out;
    if (modifiers & control) out += "Super+";
    if (modifiers & command) out += "Ctrl+";
    if (modifiers & option) out += "Alt+";
    if (modifiers & shift) out += "Shift+";
    return out + keyName(keyCode);
}

void to_json(nlohmann::ordered_json& j, const DeckKeystroke& k) {
    j = nlohmann::ordered_json{{"keyCode", k.keyCode},
                               {"modifiers", k.modifiers},
                               {"activateFirst", k.activateFirst},
                               {"label", k.label}};
}

void from_json(const nlohmann::ordered_json& j, DeckKeystroke& k) {
    using namespace deckjson;
    requireObject(j, "a keystroke object");
    DeckKeystroke read;
    read.keyCode =
        uint16_t(required(j, "keyCode", [](const Json& v) { return unsignedNumber(v, UINT16_MAX); }));
    read.modifiers =
        uint32_t(required(j, "modifiers", [](const Json& v) { return unsignedNumber(v, UINT32_MAX); }));
    read.activateFirst = required(j, "activateFirst", boolean);
    read.label = required(j, "label", text);
    k = std::move(read);
}

} // namespace velto

std::size_t std::hash<velto::DeckKeystroke>::operator()(const velto::DeckKeystroke& k) const noexcept {
    return velto::hashFields(k.keyCode, k.modifiers, k.activateFirst, k.label);
}
