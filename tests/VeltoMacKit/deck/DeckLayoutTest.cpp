/*
 * Checks a deck layout, a list of entries placed on numbered slots and spread over one to four
 * pages of 15 slots, so that page p starts at slot 15 × p. The list itself may hold duplicates or
 * slots beyond the last page, and normalized() is the step that sorts it and drops them. Placing,
 * moving and removing entries work by slot number and clear duplicates on the slots they touch.
 * Decoding limits the page count but leaves the entries as stored.
 */
#include "VeltoMacKit/deck/DeckLayout.h"

#include "VeltoMacKit/deck/DeckJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velto {
namespace {

using Json = nlohmann::ordered_json;

// The bundle ID is built from the name, so a test can tell which entry survived.
DeckEntry app(uint8_t slot, const char* name) {
    return DeckEntry{slot, std::string("/Applications/") + name + ".app", std::string("com.example.") + name,
                     std::nullopt};
}

// Keeps the order of the entries, so comparisons also check sorting. Slots are widened to int,
// which makes a failure print them as numbers, not characters.
std::vector<std::pair<int, std::string>> slotsAndIDs(const DeckLayout& layout) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& e : layout.entries)
        out.emplace_back(e.slot, e.bundleID.str());
    return out;
}

TEST(DeckLayoutTest, NormalisationRules) {
    using Slots = std::vector<std::pair<int, std::string>>;
    struct Case {
        const char* rule;
        DeckLayout layout;
        Slots kept;
        int pageCount;
    };
    const auto custom = [](std::vector<DeckEntry> e, int pages) {
        return DeckLayout(DeckSource::custom, e, pages);
    };
    const auto dock = [](std::vector<DeckEntry> e, int pages) {
        return DeckLayout(DeckSource::dock, e, pages);
    };
    // Four pages hold slots 0 to 59, so once the count of 9 is brought down to 4, slot 59 stays
    // and slot 60 goes.
    DeckLayout outOfRange = custom({app(59, "A"), app(60, "B")}, 1);
    outOfRange.pageCount = 9; // only a direct edit can do this
    // In the first row two pages cover slots 0 to 29, so 31 is dropped. Slot 4 appears twice and
    // B, listed before D, is kept, leaving 4 and 29 in order. The dock row loses slot 20 because
    // only slots 0 to 14 count there, although its page count stays 4.
    const Case cases[] = {
        {"sorted, first of a slot kept, beyond the last page dropped",
         custom({app(31, "A"), app(4, "B"), app(29, "C"), app(4, "D")}, 2),
         {{4, "com.example.B"}, {29, "com.example.C"}},
         2},
        {"a dock layout keeps the first page only",
         dock({app(3, "A"), app(20, "B")}, 4),
         {{3, "com.example.A"}},
         4},
        {"the last slot of the last page stays",
         custom({app(59, "A"), app(44, "B")}, 4),
         {{44, "com.example.B"}, {59, "com.example.A"}},
         4},
        {"slot 15 is on the second page",
         custom({app(15, "A"), app(14, "B")}, 1),
         {{14, "com.example.B"}},
         1},
        {"empty stays empty", custom({}, 3), {}, 3},
        {"a page count beyond four is clamped", outOfRange, {{59, "com.example.A"}}, 4},
    };
    for (const auto& c : cases) {
        const DeckLayout n = c.layout.normalized();
        EXPECT_EQ(slotsAndIDs(n), c.kept) << c.rule;
        EXPECT_EQ(n.pageCount, c.pageCount) << c.rule;
        EXPECT_EQ(n.source, c.layout.source) << c.rule;
    }
    // The constructor limits the page count to 1 to 4, without a call to normalized().
    EXPECT_EQ(DeckLayout(DeckSource::custom, {}, 0).pageCount, 1);
    EXPECT_EQ(DeckLayout(DeckSource::custom, {}, 7).pageCount, 4);
    EXPECT_EQ(DeckLayout::defaultLayout(), DeckLayout(DeckSource::dock, {}, 1));
}

TEST(DeckLayoutTest, FirstFreeSlotLooksOnlyAtThatPage) {
    // Page 1 covers slots 15 to 29. With 15, 16 and 18 taken, the first gap is 17, and page 0 is
    // still empty.
    DeckLayout layout(DeckSource::custom, {app(15, "A"), app(16, "B"), app(18, "C")}, 2);
    EXPECT_EQ(layout.firstFreeSlot(1), 17);
    EXPECT_EQ(layout.firstFreeSlot(0), 0);
    // Fills the rest of the page. Slots already taken are simply replaced, so no duplicates build
    // up.
    for (uint8_t s = 15; s < 30; ++s)
        layout.place(app(s, "X"));
    EXPECT_EQ(layout.firstFreeSlot(1), std::nullopt);
    EXPECT_EQ(layout.firstFreeSlot(3), 45); // the page count is not consulted
    // Page 17 starts at 17 × 15 = 255, the last number a uint8_t slot can hold. Page 18 would
    // start at 270, so no slot can be returned for it.
    EXPECT_EQ(layout.firstFreeSlot(17), 255);
    EXPECT_EQ(layout.firstFreeSlot(18), std::nullopt);
}

TEST(DeckLayoutTest, PlaceRemoveAndMove) {
    // Slot 7 is held twice. Placing a new entry there removes both old ones, not just the first.
    DeckLayout layout(DeckSource::custom, {app(7, "A"), app(2, "B"), app(7, "C")}, 1);
    layout.place(app(7, "New"));
    EXPECT_EQ(slotsAndIDs(layout),
              (std::vector<std::pair<int, std::string>>{{2, "com.example.B"}, {7, "com.example.New"}}));
    layout.place(app(5, "B")); // one app may sit on several keys
    EXPECT_EQ(layout.entries.size(), 3u);
    // entry() returns a pointer, which is null for a slot that holds nothing.
    EXPECT_EQ(layout.entry(5)->bundleID, UnicodeText("com.example.B"));
    EXPECT_EQ(layout.entry(6), nullptr);

    struct Move {
        uint8_t from, to;
        std::vector<std::pair<int, std::string>> after;
    };
    // The moves build on each other, so each row starts from the result of the row before. Moving
    // from the empty slot 3 to the filled slot 5 brings that entry to 3, because a move is an
    // exchange in both directions. Equal slots, or two empty ones, change nothing.
    const Move moves[] = {
        {2, 9, {{5, "com.example.B"}, {7, "com.example.New"}, {9, "com.example.B"}}}, // onto an empty slot
        {9, 7, {{5, "com.example.B"}, {7, "com.example.B"}, {9, "com.example.New"}}}, // a swap
        {3, 5, {{3, "com.example.B"}, {7, "com.example.B"}, {9, "com.example.New"}}}, // from an empty slot
        {5, 5, {{3, "com.example.B"}, {7, "com.example.B"}, {9, "com.example.New"}}},
        {11, 12, {{3, "com.example.B"}, {7, "com.example.B"}, {9, "com.example.New"}}},
    };
    for (const auto& m : moves) {
        layout.moveEntry(m.from, m.to);
        EXPECT_EQ(slotsAndIDs(layout), m.after) << int(m.from) << " to " << int(m.to);
    }

    // A move drops the other entries that shared either slot.
    DeckLayout shared(DeckSource::custom, {app(1, "A"), app(1, "B"), app(2, "C")}, 1);
    // A is the first entry on slot 1, so it goes to slot 2 while C comes back to slot 1. B, the
    // second entry on slot 1, is dropped.
    shared.moveEntry(1, 2);
    EXPECT_EQ(slotsAndIDs(shared),
              (std::vector<std::pair<int, std::string>>{{1, "com.example.C"}, {2, "com.example.A"}}));
    shared.removeEntry(1);
    // Nothing sits on slot 14, so this must leave the layout alone.
    shared.removeEntry(14);
    EXPECT_EQ(slotsAndIDs(shared), (std::vector<std::pair<int, std::string>>{{2, "com.example.A"}}));
}

TEST(DeckLayoutTest, ActionKeys) {
    // An action key has no app path. Its bundle ID is "velto.operation." followed by the stored
    // name of the operation's kind.
    const DeckEntry key =
        DeckEntry::actionKey(4, DeckOperation{DeckOperation::Kind::muteMicrophone, "", {}, ""});
    EXPECT_EQ(key.bundleID, UnicodeText("velto.operation.muteMicrophone"));
    EXPECT_TRUE(key.path.empty());
    EXPECT_TRUE(key.isActionKey());
    EXPECT_FALSE(app(1, "A").isActionKey());
}

TEST(DeckLayoutTest, StoredForm) {
    struct Good {
        const char* json;
        int pageCount;
    };
    // A missing or null page count reads as 1, and numbers outside 1 to 4 are moved to the nearer
    // limit.
    const Good good[] = {
        {R"({"source":"custom","entries":[]})", 1},
        {R"({"source":"custom","entries":[],"pageCount":null})", 1},
        {R"({"source":"custom","entries":[],"pageCount":0})", 1},
        {R"({"source":"custom","entries":[],"pageCount":9})", 4},
        {R"({"source":"custom","entries":[],"pageCount":3})", 3},
    };
    for (const auto& g : good)
        EXPECT_EQ(Json::parse(g.json).get<DeckLayout>().pageCount, g.pageCount) << g.json;

    // Only the slot is required. Path and bundle ID default to empty strings and are still
    // written, while an unset operation is left out.
    const auto bare = Json::parse(R"({"slot":3})").get<DeckEntry>();
    EXPECT_EQ(bare, (DeckEntry{3, "", "", std::nullopt}));
    EXPECT_EQ(Json(bare).dump(), R"({"slot":3,"path":"","bundleID":""})");

    const char* stored =
        R"({"source":"custom","entries":[{"slot":4,"path":"","bundleID":"velto.operation.openLink","operation":)"
        R"({"kind":"openLink","title":"","appPaths":[],"value":"example.com"}},{"slot":1,"path":"/A.app",)"
        R"("bundleID":"a"},{"slot":1,"path":"/B.app","bundleID":"b"}],"pageCount":2})";
    const auto layout = Json::parse(stored).get<DeckLayout>();
    EXPECT_EQ(layout.entries.size(), 3u); // the decoder leaves duplicates for normalisation
    // The entries come back as 4, 1, 1, so reading and writing neither sort nor merge them.
    EXPECT_EQ(Json(layout).dump(), stored);

    // Not all odd numbers are tolerated: a page count of -1 is an error although 0 and 9 are
    // accepted, and slot 256 does not fit in 8 bits. Source names are case-sensitive, and both
    // "source" and "entries" must be present.
    for (
        const char* bad :
        {R"({"entries":[]})", R"({"source":"Custom","entries":[]})", R"({"source":"dock"})",
         R"({"source":"dock","entries":[{"slot":256}]})", R"({"source":"dock","entries":[{"path":"/a"}]})",
         R"({"source":"dock","entries":[{"slot":1,"operation":{"kind":"nope","title":"","appPaths":[],"value":""}}]})",
         R"({"source":"dock","entries":[],"pageCount":-1})", R"({"source":"dock","entries":{}})"})
        EXPECT_THROW(Json::parse(bad).get<DeckLayout>(), DeckJsonError) << bad;

    try {
        Json::parse(R"({"source":"dock","entries":[{"slot":1},{"slot":1,"path":5}]})").get<DeckLayout>();
        ADD_FAILURE();
    } catch (const DeckJsonError& e) {
        // An array element appears in the path as "Index" and its position counted from zero, so
        // this is the second entry.
        EXPECT_EQ(e.codingPath(), (std::vector<std::string>{"entries", "Index 1", "path"}));
    }
}

} // namespace
} // namespace velto
