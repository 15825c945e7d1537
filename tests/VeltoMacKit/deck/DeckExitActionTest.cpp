/*
 * Checks an action value that can be one of 21 cases: its case order, its JSON form, its title,
 * whether it needs the pin, and its equality and hash. One sample list holding every case feeds
 * both the round-trip test and the title test, and both match it by position against other lists.
 * The JSON form is an object whose single recognised key is the case name and whose payload, if
 * there is one, sits under "_0". Decoding failures are compared by kind and by the path of keys
 * leading to the bad value.
 */
#include "VeltoMacKit/deck/DeckExitAction.h"

#include "VeltoMacKit/deck/DeckJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace velto {
namespace {

using Json = nlohmann::ordered_json;
using A = DeckExitAction;

// One value of every case, in declaration order.
std::vector<A> everyCase() {
    // Position matters here: element i is compared with kind() number i, with caseNames[i] and, in
    // the title test, with titles[i]. A new case must go in at its declared place, with its title
    // added at the same index.
    return {A::none(),
            A::keystroke({17, DeckKeystroke::command, true, "New tab"}),
            A::activate(),
            A::expose(),
            A::hide(),
            A::quit(),
            A::toggle(),
            A::focusOnly(),
            A::sendSelection(),
            A::searchSelection(),
            A::cycleWindows(),
            A::tile(DeckTile::centre),
            A::fullScreen(),
            A::relaunch(),
            A::openURL({"maps://?q={pin:q}", false, false, false, "Find it"}),
            A::runScript({"tell application \"Music\" to playpause", "Play", true}),
            A::menuItem(
                {.menu = "File", .item = "New Window", .shortcut = DeckMenuShortcut{"N", 0}, .label = "New"}),
            A::launch({{"--new-window"}, "New window"}),
            A::command({"/usr/bin/open", {"{pin}"}, "Open folder", true}),
            A::runShortcut({"Focus", ""}),
            A::mediaKey(DeckMediaKey::next)};
}

TEST(DeckExitActionTest, CasesAreInDeclarationOrderAndRoundTripThroughJson) {
    const auto actions = everyCase();
    // This stops the test on a mismatch, because the loop below uses i to index caseNames as well.
    ASSERT_EQ(actions.size(), A::caseNames.size());
    std::unordered_set<A> distinct;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(std::size_t(actions[i].kind()), i);
        const Json written = actions[i];
        // The next check reads the key of the first member, which exists only if the written
        // object is not empty.
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written.begin().key(), A::caseNames[i]);
        EXPECT_EQ(written.get<A>(), actions[i]) << written.dump();
        distinct.insert(actions[i]);
    }
    // The set relies on both std::hash and ==, so a smaller size would mean that two different
    // cases compare equal.
    EXPECT_EQ(distinct.size(), actions.size());
}

TEST(DeckExitActionTest, TheStoredForms) {
    EXPECT_EQ(Json(A::hide()).dump(), R"({"hide":{}})");
    EXPECT_EQ(Json(A::tile(DeckTile::left)).dump(), R"({"tile":{"_0":"left"}})");
    EXPECT_EQ(Json(A::mediaKey(DeckMediaKey::playPause)).dump(), R"({"mediaKey":{"_0":16}})");
    // The modifier mask is written in decimal: 0x100000 becomes 1048576.
    EXPECT_EQ(Json(A::keystroke({17, 0x100000, false, ""})).dump(),
              R"({"keystroke":{"_0":{"keyCode":17,"modifiers":1048576,"activateFirst":false,"label":""}}})");

    struct Good {
        const char* json;
        A action;
    };
    // Unrecognised keys do not count towards the one-key rule. "note" is skipped, a stray "_0" on
    // a case without payload is ignored, and "Quit" with a capital is not a case name, so the last
    // row has only "none" left.
    const Good good[] = {
        {R"({"hide":{}})", A::hide()},
        {R"({"hide":{},"note":1})", A::hide()},
        {R"({"hide":{"_0":3}})", A::hide()},
        {R"({"tile":{"_0":"centre","x":[]}})", A::tile(DeckTile::centre)},
        {R"({"Quit":{},"none":{}})", A::none()},
    };
    for (const auto& g : good)
        EXPECT_EQ(Json::parse(g.json).get<A>(), g.action) << g.json;

    struct Bad {
        const char* json;
        DeckJsonError::Kind kind;
        std::vector<std::string> path;
    };
    // The path names the keys walked before the failure. It is empty when the outer object itself
    // is wrong, as with no case key, two of them, or a string in place of the object. A missing
    // member is included in the path, so the openURL row ends in "inTargetApp".
    const Bad bad[] = {
        {R"({})", DeckJsonError::Kind::typeMismatch, {}},
        {R"({"hide":{},"quit":{}})", DeckJsonError::Kind::typeMismatch, {}},
        {R"({"Hide":{}})", DeckJsonError::Kind::typeMismatch, {}},
        {R"("hide")", DeckJsonError::Kind::typeMismatch, {}},
        {R"({"tile":{}})", DeckJsonError::Kind::keyNotFound, {"tile", "_0"}},
        {R"({"hide":[]})", DeckJsonError::Kind::typeMismatch, {"hide"}},
        {R"({"tile":{"_0":"center"}})", DeckJsonError::Kind::dataCorrupted, {"tile", "_0"}},
        {R"({"mediaKey":{"_0":3}})", DeckJsonError::Kind::dataCorrupted, {"mediaKey", "_0"}},
        {R"({"openURL":{"_0":{"template":"x","background":false,"pinIsDestination":false,"label":""}}})",
         DeckJsonError::Kind::keyNotFound,
         {"openURL", "_0", "inTargetApp"}},
    };
    for (const auto& b : bad) {
        try {
            Json::parse(b.json).get<A>();
            // Reached only when decoding succeeds, which is the failure this loop looks for.
            ADD_FAILURE() << b.json;
        } catch (const DeckJsonError& e) {
            EXPECT_EQ(e.kind(), b.kind) << b.json;
            EXPECT_EQ(e.codingPath(), b.path) << b.json;
        }
    }
    // The table above already requires this input to throw, so only the wording of the message is
    // checked here.
    try {
        Json::parse(R"({"hide":{},"quit":{}})").get<A>();
    } catch (const DeckJsonError& e) {
        EXPECT_EQ(e.debugDescription(), "Invalid number of keys found, expected one.");
    }
}

TEST(DeckExitActionTest, Titles) {
    // Same order as everyCase(). Cases whose payload carries a label show that label, the others
    // have fixed text, and the first case has an empty title.
    const std::vector<std::string> titles{
        "",        "New tab",   "Open",        "Windows",     "Hide",        "Quit",        "Peek",
        "Focus",   "Send here", "Search here", "Next window", "Centre",      "Full screen", "Relaunch",
        "Find it", "Play",      "New",         "New window",  "Open folder", "Focus",       "Next track"};
    const auto actions = everyCase();
    for (std::size_t i = 0; i < actions.size(); ++i)
        EXPECT_EQ(actions[i].title(), titles[i]) << A::caseNames[i];

    // An empty label is handled differently by each case: a keystroke falls back to its key text,
    // so code 17 with command gives "Ctrl+T", while a link has no fallback and stays empty.
    EXPECT_EQ(A::keystroke({17, DeckKeystroke::command, false, ""}).title(), "Ctrl+T");
    EXPECT_EQ(A::openURL({"maps://?q={pin:q}", false, false, false, ""}).title(), "");
    EXPECT_EQ(A::tile(DeckTile::left).title(), "Snap left");
    EXPECT_EQ(A::mediaKey(DeckMediaKey::mute).title(), "Mute");
}

TEST(DeckExitActionTest, NeedsPinOnlyWhereALinkScriptOrArgumentReadsIt) {
    struct Case {
        A action;
        bool needsPin;
    };
    // The booleans of openURL are, in order, background, pinIsDestination and inTargetApp. The
    // first row therefore needs the pin through its flag alone, with no placeholder in the link.
    // Elsewhere both "{pin}" and "{pin:q}" count, but "{clipboard}" does not.
    const Case cases[] = {
        {A::openURL({"https://example.com", false, true, false, ""}), true}, // the pin is the destination
        {A::openURL({"maps://?q={pin:q}", false, false, false, ""}), true},
        {A::openURL({"x={clipboard}", false, false, false, ""}), false},
        {A::runScript({"say \"{pin}\"", "", false}), true},
        {A::runScript({"say \"{clipboard}\"", "", false}), false},
        {A::launch({{"-n", "{pin}"}, ""}), true},
        {A::command({"/bin/x", {"{pin:q}"}, "", false}), true},
        {A::command({"/bin/{pin}", {}, "", false}), false}, // the executable is not filled
        {A::menuItem({.menu = "{pin}", .item = "{pin}", .label = "{pin}"}), false},
        {A::keystroke({1, 0, false, "{pin}"}), false},
        {A::runShortcut({"{pin}", ""}), false},
        {A::hide(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.action.needsPin(), c.needsPin) << c.action.caseName();
}

TEST(DeckExitActionTest, EqualityFollowsCanonicalEquivalenceAndHashingAgrees) {
    // The two labels differ in their code points: one holds a single é, the other an e followed by
    // a combining accent. They compare equal, so their hashes must match too, or a hash set could
    // keep both.
    const A composed = A::keystroke({1, 0, false, "Caf\u00E9"});
    const A decomposed = A::keystroke({1, 0, false, "Cafe\u0301"});
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<A>{}(composed), std::hash<A>{}(decomposed));
    EXPECT_NE(A::hide(), A::quit());
    EXPECT_NE(A::tile(DeckTile::left), A::tile(DeckTile::right));
}

} // namespace
} // namespace velto
