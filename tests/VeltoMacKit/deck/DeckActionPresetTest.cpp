/*
 * Pins down the ready-made actions that can be assigned in a deck: their names, their order and
 * the exact action behind each one. The first test compares the three lists whole, so adding,
 * removing, renaming or moving an item means changing the expected list here too. The second test
 * looks across all three lists together and requires that no name and no action turns up twice.
 */
#include "VeltoMacKit/deck/DeckActionPreset.h"

#include <gtest/gtest.h>
#include <unordered_set>

namespace velto {
namespace {

using A = DeckExitAction;
using Items = std::vector<DeckActionPreset::Item>;

// Builds the keystroke action expected of an app command. The third field is fixed to true because
// the expected chords here share it, so a row shows just the key code, the modifiers and the
// label.
A chord(uint16_t keyCode, uint32_t modifiers, const char* label) {
    return A::keystroke({keyCode, modifiers, true, label});
}

TEST(DeckActionPresetTest, TheThreeLists) {
    EXPECT_EQ(DeckActionPreset::behaviours(),
              (Items{
                  {"Peek - show, or hide if already showing", A::toggle()},
                  {"Focus - show this and hide everything else", A::focusOnly()},
                  {"Send selection here", A::sendSelection()},
                  {"Search selection here", A::searchSelection()},
                  {"Next window of this app", A::cycleWindows()},
                  {"Quit and relaunch", A::relaunch()},
                  {"Open this app", A::activate()},
              }));
    EXPECT_EQ(DeckActionPreset::windowPlacement(), (Items{
                                                       {"Open in full screen", A::fullScreen()},
                                                       {"Snap window left", A::tile(DeckTile::left)},
                                                       {"Snap window right", A::tile(DeckTile::right)},
                                                       {"Snap window to top", A::tile(DeckTile::top)},
                                                       {"Snap window to bottom", A::tile(DeckTile::bottom)},
                                                       {"Fill the screen", A::tile(DeckTile::fill)},
                                                       {"Centre the window", A::tile(DeckTile::centre)},
                                                   }));
    // The modifier values are bit sets: reopening a tab uses the same key code 17 as a new tab,
    // and 0x120000 is 0x100000 with 0x20000 added.
    EXPECT_EQ(DeckActionPreset::appCommands(), (Items{
                                                   {"New tab", chord(17, 0x100000, "New tab")},
                                                   {"Close tab", chord(13, 0x100000, "Close tab")},
                                                   {"Reopen closed tab", chord(17, 0x120000, "Reopen tab")},
                                                   {"New window", chord(45, 0x100000, "New window")},
                                                   {"Next tab", chord(48, 0x40000, "Next tab")},
                                                   {"Previous tab", chord(48, 0x60000, "Previous tab")},
                                                   {"Save", chord(1, 0x100000, "Save")},
                                                   {"Find", chord(3, 0x100000, "Find")},
                                                   {"Reload", chord(15, 0x100000, "Reload")},
                                                   {"Back", chord(33, 0x100000, "Back")},
                                                   {"Forward", chord(30, 0x100000, "Forward")},
                                                   {"Show this app's windows", A::expose()},
                                                   {"Hide this app", A::hide()},
                                                   {"Quit this app", A::quit()},
                                               }));
    // Index 2 is the reopen item. Its title comes from the keystroke's label, not from the longer
    // item name "Reopen closed tab".
    EXPECT_EQ(DeckActionPreset::appCommands()[2].action.title(), "Reopen tab");
}

TEST(DeckActionPresetTest, NoNameAndNoActionTwice) {
    std::unordered_set<UnicodeText> names;
    std::unordered_set<A> actions;
    std::size_t count = 0;
    // Taking the address of a call's result compiles only because each accessor returns a
    // reference.
    for (const auto* list : {&DeckActionPreset::behaviours(), &DeckActionPreset::windowPlacement(),
                             &DeckActionPreset::appCommands()}) {
        for (const auto& item : *list) {
            names.insert(item.name);
            actions.insert(item.action);
            ++count;
        }
    }
    // A set drops repeats, so one duplicate among the 28 items would leave 27 names against a
    // count of 28.
    EXPECT_EQ(names.size(), count);
    EXPECT_EQ(actions.size(), count);
}

} // namespace
} // namespace velto
