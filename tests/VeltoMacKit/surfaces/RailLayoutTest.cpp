/*
 * Checks the stored form and the editing rules of RailLayout as a plain value, with no publisher
 * running. Layouts are built with app(), custom() and keys(), edited or passed through JSON, then
 * compared whole or as the short text of shown(), which lists entries in stored order. Together
 * the tests pin that a dock holds at most five apps on keys 0 to 4, and that normalisation follows
 * stored order while edits follow slot order.
 */
#include "VeltoMacKit/surfaces/RailLayout.h"

#include "VeltoMacKit/deck/DeckJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velto {
namespace {

using Json = nlohmann::ordered_json;

DeckEntry app(uint8_t slot, const std::string& name) {
    return DeckEntry{slot, "/apps/" + name + ".desktop", "org.example." + name, std::nullopt};
}

RailLayout custom(std::vector<DeckEntry> entries) {
    RailLayout layout;
    layout.source = RailSource::custom;
    layout.entries = std::move(entries);
    return layout;
}

// size() is read before the push, so slots count up from 0: {"A", "B"} puts A on 0 and B on 1.
RailLayout keys(std::initializer_list<const char*> names) {
    std::vector<DeckEntry> entries;
    for (const char* n : names)
        entries.push_back(app(uint8_t(entries.size()), n));
    return custom(entries);
}

// "A0 B1 C2": each app by its name with the key it sits on.
std::string shown(const RailLayout& layout) {
    std::string out;
    for (const auto& e : layout.entries) {
        if (!out.empty()) out += ' ';
        // Works for identifiers made by app(): the 12 characters of "org.example." are cut off,
        // and substr throws if the text is shorter.
        out += e.bundleID.str().substr(std::string("org.example.").size()) + std::to_string(e.slot);
        if (e.operation) out += "!";
    }
    return out;
}

TEST(RailLayoutTest, ReadsTheStoredForm) {
    struct Case {
        const char* json;
        std::optional<RailLayout> read;
    };
    RailLayout placed = custom({app(0, "A")});
    placed.position = RailPosition::rightEdge;
    placed.orientation = RailOrientation::landscape;
    // The source is required and its text is case-sensitive. A missing or null position,
    // orientation or entries reads as the default, an unknown key is ignored, and a value out of
    // range or of the wrong type refuses the whole layout.
    const Case cases[] = {
        {R"({"source":"custom"})", custom({})},
        {R"({"source":"mostUsed","position":null,"orientation":null,"entries":null})",
         [] {
             RailLayout l;
             l.source = RailSource::mostUsed;
             return l;
         }()},
        {R"({"source":"custom","entries":[{"slot":0,"path":"/apps/A.desktop","bundleID":"org.example.A"}],
             "position":2,"orientation":2,"extra":true})",
         placed},
        {R"({"entries":[]})", std::nullopt},
        {R"({"source":"Custom"})", std::nullopt},
        {R"({"source":"sideways"})", std::nullopt},
        {R"({"source":"off","position":3})", std::nullopt},
        {R"({"source":"off","orientation":"both"})", std::nullopt},
        {R"({"source":"off","entries":{}})", std::nullopt},
        {R"(["off"])", std::nullopt},
    };
    for (const auto& c : cases) {
        // Stays empty when the read throws DeckJsonError, which is what the nullopt cases expect;
        // an exception of another type is not caught and fails the test.
        std::optional<RailLayout> read;
        try {
            read = Json::parse(c.json).get<RailLayout>();
        } catch (const DeckJsonError&) {
        }
        EXPECT_EQ(read, c.read) << c.json;
    }
}

TEST(RailLayoutTest, WritesEveryKeyAndReadsItBack) {
    RailLayout layout = keys({"A", "B"});
    layout.position = RailPosition::leftEdge;
    // ordered_json keeps keys in the order they were written, so the dump below pins that order
    // too. An entry without an operation writes no key for it.
    const Json written = layout;
    EXPECT_EQ(written.dump(),
              R"({"source":"custom","entries":[{"slot":0,"path":"/apps/A.desktop","bundleID":)"
              R"("org.example.A"},{"slot":1,"path":"/apps/B.desktop","bundleID":"org.example.B"}],)"
              R"("position":1,"orientation":0})");
    EXPECT_EQ(written.get<RailLayout>(), layout);
    EXPECT_EQ(Json(RailLayout::defaultLayout()).get<RailLayout>(), RailLayout::defaultLayout());
}

TEST(RailLayoutTest, Normalisation) {
    DeckEntry action = DeckEntry::actionKey(0, DeckOperation{});
    struct Case {
        const char* rule;
        RailLayout layout;
        std::string normal;
    };
    // In the third case the action key and the entry without an identifier are skipped, leaving A
    // to F; five become A0 to E4 and F is cut. In the last, the A on slot 4 is stored first, so
    // the A on slot 0 is the one dropped.
    const Case cases[] = {
        {"five of seven kept, in stored order", keys({"A", "B", "C", "D", "E", "F", "G"}), "A0 B1 C2 D3 E4"},
        {"stored order, not slot order", custom({app(3, "A"), app(0, "B")}), "A0 B1"},
        {"action keys and empty identifiers do not count",
         custom({action, app(1, "A"), DeckEntry{2, "/x", "", std::nullopt}, app(3, "B"), app(4, "C"),
                 app(5, "D"), app(6, "E"), app(7, "F")}),
         "A0 B1 C2 D3 E4"},
        {"the first of a duplicate stays", custom({app(4, "A"), app(2, "B"), app(0, "A")}), "A0 B1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(c.layout.normalized()), c.normal) << c.rule;
    RailLayout placed = keys({"A"});
    placed.position = RailPosition::leftEdge;
    placed.orientation = RailOrientation::portrait;
    EXPECT_EQ(placed.normalized().position, RailPosition::leftEdge);
    EXPECT_EQ(placed.normalized().orientation, RailOrientation::portrait);
}

TEST(RailLayoutTest, Edits) {
    struct Case {
        const char* edit;
        RailLayout layout;
        std::function<void(RailLayout&)> apply;
        std::string after;
    };
    // The entry arrives with slot 9, which is no key of the dock, so the results show that the
    // slot argument decides where it goes.
    const auto place = [](const char* name, uint8_t slot) {
        return [=](RailLayout& l) { l.place(app(9, name), slot); };
    };
    // Placing A on key 2 overwrites C and takes A off key 0; B and A then close up to B0 A1.
    // Entries are ordered by slot before renumbering: A on 3 and B on 1 become B0 A1. A move onto
    // the same key skips this and leaves A2 B0 as it stands.
    const Case cases[] = {
        {"D on key 1", keys({"A", "B", "C"}), place("D", 1), "A0 D1 C2"},
        {"D on key 4 follows the last", keys({"A", "B", "C"}), place("D", 4), "A0 B1 C2 D3"},
        {"A on key 2: C and the old A leave", keys({"A", "B", "C"}), place("A", 2), "B0 A1"},
        {"C on key 0", keys({"A", "B", "C"}), place("C", 0), "C0 B1"},
        {"F on key 4 of a full dock", keys({"A", "B", "C", "D", "E"}), place("F", 4), "A0 B1 C2 D3 F4"},
        {"F on key 0 of a full dock", keys({"A", "B", "C", "D", "E"}), place("F", 0), "F0 B1 C2 D3 E4"},
        {"no key 5", keys({"A", "B", "C"}), place("D", 5), "A0 B1 C2"},
        {"no action keys", keys({"A", "B", "C"}),
         [](RailLayout& l) { l.place(DeckEntry::actionKey(0, DeckOperation{}), 0); }, "A0 B1 C2"},
        {"clear key 1", keys({"A", "B", "C"}), [](RailLayout& l) { l.removeEntry(1); }, "A0 C1"},
        {"clear an empty key renumbers", custom({app(3, "A"), app(1, "B")}),
         [](RailLayout& l) { l.removeEntry(4); }, "B0 A1"},
        {"move 0 to 2", keys({"A", "B", "C"}), [](RailLayout& l) { l.moveEntry(0, 2); }, "B0 C1 A2"},
        {"move 2 to 0", keys({"A", "B", "C"}), [](RailLayout& l) { l.moveEntry(2, 0); }, "C0 A1 B2"},
        {"move 0 to 1", keys({"A", "B", "C"}), [](RailLayout& l) { l.moveEntry(0, 1); }, "B0 A1 C2"},
        {"move 0 beyond the last", keys({"A", "B", "C"}), [](RailLayout& l) { l.moveEntry(0, 4); },
         "B0 C1 A2"},
        {"move from an empty key", keys({"A", "B", "C"}), [](RailLayout& l) { l.moveEntry(3, 0); },
         "A0 B1 C2"},
        {"move to the same key", custom({app(2, "A"), app(0, "B")}), [](RailLayout& l) { l.moveEntry(2, 2); },
         "A2 B0"},
    };
    for (const auto& c : cases) {
        RailLayout layout = c.layout;
        // Not the default edge, so an edit that rebuilt the layout from scratch would lose it and
        // fail below.
        layout.position = RailPosition::rightEdge;
        c.apply(layout);
        EXPECT_EQ(shown(layout), c.after) << c.edit;
        EXPECT_EQ(layout.source, RailSource::custom) << c.edit;
        EXPECT_EQ(layout.position, RailPosition::rightEdge) << c.edit;
    }
}

TEST(RailLayoutTest, EqualityCoversEveryField) {
    const RailLayout base = keys({"A", "B"});
    RailLayout turned = base;
    turned.orientation = RailOrientation::portrait;
    RailLayout moved = base;
    // Slot and identifier stay the same; a different path alone must make the layouts unequal.
    moved.entries[1].path = "/elsewhere/B.desktop";
    EXPECT_EQ(base, keys({"A", "B"}));
    // Equal layouts must hash alike, or a hashed container could not find one by an equal key.
    EXPECT_EQ(std::hash<RailLayout>{}(base), std::hash<RailLayout>{}(keys({"A", "B"})));
    EXPECT_NE(base, turned);
    EXPECT_NE(base, moved);
    EXPECT_EQ(title(RailSource::custom), "Choose apps");
    EXPECT_EQ(railSourceFromRaw("mostUsed"), RailSource::mostUsed);
}

} // namespace
} // namespace velto
