/*
 * Checks, as plain values, what one deck key shows and says for what it holds: nothing, an app or
 * an action. A table pairs each ready-built cell with the face, texts, identifier and incomplete
 * flag expected of it, and one loop asks the cell for all of them. No hub, view or stored layout
 * takes part, so a new state of a key needs just a new row, with each expected column filled in.
 */
#include "VeltoMac/editor/DeckCell.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velto {
namespace {

using Kind = DeckOperation::Kind;
using Face = DeckCell::Face;

TEST(DeckCellTest, EachFaceHasItsTextsAndIdentifier) {
    const DeckAppResolver::Resolved mail{"/apps/Mail.desktop", "org.example.Mail", "Mail"};
    struct Case {
        const char* what;
        DeckCell cell;
        Face face;
        const char* help;
        const char* label;
        const char* remove;
        const char* identifier;
        // True in two kinds of row: the action lacks what it needs (a link of blanks, no apps to
        // open), or the key cannot run here, by its kind or by the reason given as the cell's last
        // value.
        bool incomplete;
    };
    // The first value of a cell is its position, counted from zero. The identifier keeps it and
    // the spoken label adds one, so position 15 gives "deck.cell.15" but "Empty key 16".
    const std::vector<Case> cases{
        {"empty",
         {0, std::nullopt, std::nullopt, {}},
         Face::empty,
         "Empty key",
         "Empty key 1",
         "Remove app from the deck",
         "deck.cell.0",
         false},
        {"empty on the second page",
         {15, std::nullopt, std::nullopt, {}},
         Face::empty,
         "Empty key",
         "Empty key 16",
         "Remove app from the deck",
         "deck.cell.15",
         false},
        {"app",
         {7, mail, std::nullopt, {}},
         Face::app,
         "Mail",
         "Mail",
         "Remove Mail from the deck",
         "deck.cell.7",
         false},
        {"valid action",
         {3, std::nullopt, DeckOperation{Kind::playPause, "", {}, ""}, {}},
         Face::action,
         "Play / pause",
         "Play / pause",
         "Remove app from the deck",
         "deck.cell.3",
         false},
        {"titled action",
         {4, std::nullopt, DeckOperation{Kind::openLink, "News", {}, "example.org"}, {}},
         Face::action,
         "News",
         "News",
         "Remove app from the deck",
         "deck.cell.4",
         false},
        {"link without a link",
         {59, std::nullopt, DeckOperation{Kind::openLink, "", {}, "  "}, {}},
         Face::action,
         "Open link",
         "Open link",
         "Remove app from the deck",
         "deck.cell.59",
         true},
        {"apps key without apps",
         {5, std::nullopt, DeckOperation{Kind::launchApps, "", {}, ""}, {}},
         Face::action,
         "Open apps",
         "Open apps",
         "Remove app from the deck",
         "deck.cell.5",
         true},
        // Stored, badged and telling why in its help; named by its title alone.
        {"shortcut that cannot run here",
         {8, std::nullopt, DeckOperation{Kind::runShortcut, "", {}, "Make GIF"}},
         Face::action,
         "Run Shortcut\nCannot run on Linux: it runs a shortcut of the Shortcuts app, which Linux does not "
         "have.",
         "Run Shortcut",
         "Remove app from the deck",
         "deck.cell.8",
         true},
        // What this computer lacks: badged, and the help says what; the kind or app is Linux's all the same.
        {"app this computer cannot open",
         {9, mail, std::nullopt, {}, "it runs in a terminal, and no terminal is installed"},
         Face::app,
         "Mail\nCannot run on this computer: it runs in a terminal, and no terminal is installed.",
         "Mail",
         "Remove Mail from the deck",
         "deck.cell.9",
         true},
        {"action whose tool is missing",
         {10, std::nullopt, DeckOperation{Kind::cameraPreview, "", {}, ""}, {}, "no camera app is installed"},
         Face::action,
         "Camera\nCannot run on this computer: no camera app is installed.",
         "Camera",
         "Remove app from the deck",
         "deck.cell.10",
         true},
        // The action wins whatever the app says.
        {"action with an app",
         {6, mail, DeckOperation{Kind::lockScreen, "", {}, ""}, {}},
         Face::action,
         "Lock screen",
         "Lock screen",
         "Remove Mail from the deck",
         "deck.cell.6",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.cell.face(), c.face);
        // Derived from the expected face and not a column of its own, so a key with an app or
        // action counts as filled even while it is incomplete.
        EXPECT_EQ(c.cell.filled(), c.face != Face::empty);
        // Help and label part ways just for a key that cannot run: the help adds a line break and
        // the reason, while the label stays the bare title.
        EXPECT_EQ(c.cell.helpText(), c.help);
        EXPECT_EQ(c.cell.accessibilityLabel(), c.label);
        // Follows the app and not the face: the row with both Mail and a lock screen action is
        // titled "Lock screen" yet offers "Remove Mail from the deck". Without an app the text
        // says "app", even for an action.
        EXPECT_EQ(c.cell.removeButtonLabel(), c.remove);
        EXPECT_EQ(c.cell.identifier(), c.identifier);
        EXPECT_EQ(c.cell.incomplete(), c.incomplete);
    }
}

} // namespace
} // namespace velto
