// The README's keyring table against the panel's own cards: for each keyring, the card the panel shows when
// it is locked or keeps the phones back is the one its row quotes, so a user who reads the README looks for
// the words the panel says.

#include "VeltoMac/app/MenuBarPanel.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace velto {
namespace {

// The row of the README's keyring table that starts with `keyring`.
std::string rowOf(const std::string& readme, const std::string& keyring) {
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("| " + keyring + " |")) return line;
    return {};
}

TEST(KeyringCardsDocumentedTest, EachKeyringsRowQuotesTheCardsThePanelShows) {
    struct Case {
        const char* what;
        const char* keyring;
        HubReading reading;
    };
    const auto reading = [](bool known, bool itemsOnly) {
        HubReading r;
        r.keysProblem = "the phones' keys are kept from Velto";
        r.keyringLocked = true;
        r.keysKnown = known;
        r.keysWithheldOnly = itemsOnly;
        return r;
    };
    const Case cases[] = {
        {"locked, phones read before", "GNOME Keyring", reading(true, false)},
        {"locked since the start", "GNOME Keyring", reading(false, false)},
        // KeePassXC asks leave for Velto's items after each start of Velto: nothing is read yet.
        {"items kept back since the start", "KeePassXC", reading(false, true)},
        {"items kept back after a leave given once", "KeePassXC", reading(true, true)},
    };
    const std::string readme = test::readWholeFile(VELTO_README);
    ASSERT_FALSE(readme.empty()) << VELTO_README;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto card = MenuBarPanel::keyringCard(c.reading);
        ASSERT_TRUE(card);
        const std::string row = rowOf(readme, c.keyring);
        ASSERT_FALSE(row.empty()) << "README.md has no row for " << c.keyring;
        EXPECT_NE(row.find("\"" + card->title + "\""), std::string::npos)
            << "the panel says \"" << card->title << "\"; README.md's row says: " << row;
    }
}

} // namespace
} // namespace velto
