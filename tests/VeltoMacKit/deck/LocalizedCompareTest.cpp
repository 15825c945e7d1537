/*
 * Checks the ordering used for lists shown to a user and the forgiving text search. Ordering
 * compares digit runs by value, and searching ignores case and accents.
 */
#include "VeltoMacKit/deck/LocalizedCompare.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velto {
namespace {

TEST(LocalizedCompareTest, SortsAsListsShownToTheUser) {
    std::vector<std::string> names{"item 10", "Zebra", "Item 2", "apple", "Äpfel", "item 1", "Apple"};
    std::sort(names.begin(), names.end(), localizedStandardLess);
    // Äpfel sorts as "apfel", and f comes before p, so it precedes apple. Case only breaks ties,
    // lowercase first, and 2 comes before 10.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Äpfel", "apple", "Apple", "item 1", "Item 2", "item 10", "Zebra"}));
    EXPECT_EQ(localizedStandardCompare("Same", "Same"), std::strong_ordering::equal);
    EXPECT_EQ(localizedStandardCompare("org.example.App9", "org.example.App10"), std::strong_ordering::less);
}

TEST(LocalizedCompareTest, ContainsIgnoringCaseAndDiacritics) {
    struct Case {
        const char* text;
        const char* query;
        bool found;
    };
    // ß matches SS, and an empty query is found in "Notes".
    const Case cases[] = {
        {"Résumé", "resume", true}, {"Resume", "résumé", true}, {"Straße", "STRASSE", true},
        {"Notes", "note", true},    {"Notes", "", true},        {"Notes", "tones", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(containsIgnoringCaseAndDiacritics(c.text, c.query), c.found) << c.text << " / " << c.query;
}

} // namespace
} // namespace velto
