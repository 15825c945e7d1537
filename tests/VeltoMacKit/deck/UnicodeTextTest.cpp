#include "VeltoMacKit/deck/UnicodeText.h"

#include <gtest/gtest.h>
#include <map>
#include <unordered_set>

namespace velto {
namespace {

const char* const composedE = "caf\u00E9";    // é as one code point
const char* const decomposedE = "cafe\u0301"; // e and a combining acute

TEST(UnicodeTextTest, CanonicallyEquivalentTextsAreEqualSortTogetherAndHashAlike) {
    const UnicodeText a = composedE, b = decomposedE;
    EXPECT_EQ(a, b);
    EXPECT_NE(a.str(), b.str()); // the bytes are kept as given
    EXPECT_EQ(std::hash<UnicodeText>{}(a), std::hash<UnicodeText>{}(b));
    EXPECT_EQ(a <=> b, std::strong_ordering::equal);
    EXPECT_EQ(UnicodeText("\u212A"), UnicodeText("K")); // the Kelvin sign decomposes to ASCII
    EXPECT_NE(UnicodeText("cafe"), UnicodeText(composedE));
    EXPECT_NE(UnicodeText("Mail"), UnicodeText("mail"));

    std::map<UnicodeText, int> byName{{a, 1}};
    EXPECT_EQ(byName.count(b), 1u);
    std::unordered_set<UnicodeText> set{a};
    EXPECT_EQ(set.count(b), 1u);
}

TEST(UnicodeTextTest, TrimmingCaseAndPrefixes) {
    // Tabs and space separators, and with line breaks also the line and paragraph separators.
    EXPECT_EQ(unicode::trimmingWhitespace(" \t\u00A0x y\u3000 "), "x y");
    EXPECT_EQ(unicode::trimmingWhitespace("\n x \n"), "\n x \n");
    EXPECT_EQ(unicode::trimmingWhitespaceAndNewlines("\r\n\u2028 x y\u0085\n"), "x y");
    EXPECT_EQ(unicode::trimmingWhitespaceAndNewlines(" \n "), "");

    EXPECT_EQ(unicode::lowercased("Mute AUDIO \u00C9"), "mute audio \u00E9");
    EXPECT_TRUE(unicode::caselessEquivalent("t", "T"));
    EXPECT_TRUE(unicode::caselessEquivalent("\u00C9", "e\u0301"));
    EXPECT_FALSE(unicode::caselessEquivalent("t", "y"));

    EXPECT_TRUE(unicode::hasPrefix("unmute audio", "unmute"));
    EXPECT_TRUE(unicode::hasPrefix(decomposedE, composedE));
    EXPECT_TRUE(unicode::hasPrefix("anything", ""));
    // "e" is not a prefix of "é": the accent belongs to the letter.
    EXPECT_FALSE(unicode::hasPrefix(composedE, "cafe"));
    EXPECT_FALSE(unicode::hasPrefix("mute", "unmute"));

    EXPECT_EQ(unicode::replacingAll("{pin}{pin}x", "{pin}", "{pin}{pin}"), "{pin}{pin}{pin}{pin}x");
}

} // namespace
} // namespace velto
