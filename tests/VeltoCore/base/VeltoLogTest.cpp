#include "VeltoCore/base/VeltoLog.h"

#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velto {
namespace {

struct Case {
    std::string text;
    std::string logged;
    // As a phone's text: backslashes doubled besides.
    std::string fromPhone;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"plain \\ text, é and 🙂", "plain \\ text, é and 🙂", "plain \\\\ text, é and 🙂"},
        {"name\n12:00:00.000  forged line", "name\\n12:00:00.000  forged line",
         "name\\n12:00:00.000  forged line"},
        {"a\rb\tc", "a\\rb\\tc", "a\\rb\\tc"},
        {"\x1b[2J\x1b[Hclear", "\\x1b[2J\\x1b[Hclear", "\\x1b[2J\\x1b[Hclear"},
        {std::string("nul\0bel\x07"
                     "del\x7f",
                     12),
         "nul\\x00bel\\x07del\\x7f", "nul\\x00bel\\x07del\\x7f"},
        {"c1 \xc2\x9b"
         "31m and nbsp \xc2\xa0",
         "c1 \\u009b31m and nbsp \xc2\xa0", "c1 \\u009b31m and nbsp \xc2\xa0"},
        {"cut \xe2\x82 and lone \xff", "cut \\xe2\\x82 and lone \\xff", "cut \\xe2\\x82 and lone \\xff"},
        // What a viewer ends a line at, reorders by, or does not show.
        {"e\u2028FORGED\u2029 \u202eevil\u202c \u2066iso\u2069 \u061c\u200e",
         "e\\u2028FORGED\\u2029 \\u202eevil\\u202c \\u2066iso\\u2069 \\u061c\\u200e",
         "e\\u2028FORGED\\u2029 \\u202eevil\\u202c \\u2066iso\\u2069 \\u061c\\u200e"},
        {"zero\u200bwidth\u200c\u2060\ufeff", "zero\\u200bwidth\\u200c\\u2060\\ufeff",
         "zero\\u200bwidth\\u200c\\u2060\\ufeff"},
        {"\u00ad\u034f\u115f\u180e\u2061\u2064\u206a\u206f\u3164\ufff9\ufffb",
         "\\u00ad\\u034f\\u115f\\u180e\\u2061\\u2064\\u206a\\u206f\\u3164\\ufff9\\ufffb",
         "\\u00ad\\u034f\\u115f\\u180e\\u2061\\u2064\\u206a\\u206f\\u3164\\ufff9\\ufffb"},
        {"tag\U000E0000\U000E0001\U000E0041\U000E007F", "tag\\U000e0000\\U000e0001\\U000e0041\\U000e007f",
         "tag\\U000e0000\\U000e0001\\U000e0041\\U000e007f"},
        // A written escape is not the character it names.
        {"e\\u2028 and \\\\", "e\\u2028 and \\\\", "e\\\\u2028 and \\\\\\\\"},
        // Emoji sequences drawn as one picture keep their joiners and variation selectors (a keycap, a
        // presentation selector, a skin tone inside one, a selector inside one).
        {"👩‍💻 🏳️‍🌈 👩🏽‍💻 ❤️ ❤️‍🔥 1️⃣ #️⃣ "
         "🧑🏻‍❤️‍💋‍🧑🏼",
         "👩‍💻 🏳️‍🌈 👩🏽‍💻 ❤️ ❤️‍🔥 1️⃣ #️⃣ "
         "🧑🏻‍❤️‍💋‍🧑🏼",
         "👩‍💻 🏳️‍🌈 👩🏽‍💻 ❤️ ❤️‍🔥 1️⃣ #️⃣ "
         "🧑🏻‍❤️‍💋‍🧑🏼"},
        // Anywhere else one is invisible: after a letter, a digit without its keycap, an emoji that shows as
        // one already, a second selector, an ideograph; a joiner between two pictographs that make no
        // picture together, or with nothing on one side.
        {"Pixel\ufe0f 7\ufe0f \U0001F600\ufe0f \u2764\ufe0f\ufe0f \u845b\U000e0100 a\ufe0e",
         "Pixel\\ufe0f 7\\ufe0f \U0001F600\\ufe0f \u2764\ufe0f\\ufe0f \u845b\\U000e0100 a\\ufe0e",
         "Pixel\\ufe0f 7\\ufe0f \U0001F600\\ufe0f \u2764\ufe0f\\ufe0f \u845b\\U000e0100 a\\ufe0e"},
        {"\U0001F600\u200d\U0001F600 a\u200d"
         "b \U0001F469\u200d \u200d\U0001F469 \U0001F469\u200d\u200d\U0001F4BB "
         "\U0001F469\u200d\U0001F4BB\u200d\U0001F469\u200d\U0001F4BB \U0001F3F3\u200d\U0001F308",
         "\U0001F600\\u200d\U0001F600 a\\u200db \U0001F469\\u200d \\u200d\U0001F469 "
         "\U0001F469\\u200d\\u200d\U0001F4BB \U0001F469\u200d\U0001F4BB\\u200d\U0001F469\u200d\U0001F4BB "
         "\U0001F3F3\\u200d\U0001F308",
         "\U0001F600\\u200d\U0001F600 a\\u200db \U0001F469\\u200d \\u200d\U0001F469 "
         "\U0001F469\\u200d\\u200d\U0001F4BB \U0001F469\u200d\U0001F4BB\\u200d\U0001F469\u200d\U0001F4BB "
         "\U0001F3F3\\u200d\U0001F308"},
        // What is escaped between two pictographs parts them.
        {"\U0001F469\u200b\u200d\U0001F4BB \U0001F469\U000E0041\u200d\U0001F4BB",
         "\U0001F469\\u200b\\u200d\U0001F4BB \U0001F469\\U000e0041\\u200d\U0001F4BB",
         "\U0001F469\\u200b\\u200d\U0001F4BB \U0001F469\\U000e0041\\u200d\U0001F4BB"},
        // Neighbours of the escaped characters stay as they are.
        {"\u2027\u2030\u200a \u00b7 \u2192 \u65e5\u672c", "\u2027\u2030\u200a \u00b7 \u2192 \u65e5\u672c",
         "\u2027\u2030\u200a \u00b7 \u2192 \u65e5\u672c"},
    };
    return all;
}

TEST(VeltoLogTest, ControlHiddenCharactersAndBrokenUtf8AreEscaped) {
    for (const auto& c : cases()) {
        EXPECT_EQ(escapedForLog(c.text), c.logged) << c.logged;
        EXPECT_EQ(escapedForLog(escapedForLog(c.text)), c.logged) << "escaping twice changes nothing";
        EXPECT_EQ(escapedPhoneText(c.text), c.fromPhone) << c.fromPhone;
        EXPECT_EQ(escapedForLog(c.fromPhone), c.fromPhone) << "a log line keeps a phone's escaped text";
    }
}

TEST(VeltoLogTest, EveryLineThroughTheLogPortIsEscaped) {
    test::ScopedLogCapture capture;
    const Logger logger{kMacSubsystem, "server"};
    logger("phone \"evil\nserver: admitted 00000000\x1b[2J\"");
    EXPECT_EQ(capture->texts("server"),
              std::vector<std::string>{"phone \"evil\\nserver: admitted 00000000\\x1b[2J\""});
    // Lines with nothing to escape take a shorter way; both must log the same as escapedForLog.
    const Logger table{kMacSubsystem, "table"};
    std::vector<std::string> expected;
    for (const auto& c : cases()) {
        table(c.text);
        expected.push_back(c.logged);
    }
    EXPECT_EQ(capture->texts("table"), expected);
}

// Lines of parts with no hub of their own go to the unified log, and to the hub log once the application
// installs it: those said before wait for it (the last 32), later ones go straight there.
TEST(VeltoLogTest, LinesForTheHubLogWaitForItAndThenGoStraightThere) {
    test::ScopedLogCapture capture;
    const Logger logger{kMacSubsystem, "surfaces"};
    setHubLog(nullptr);
    for (int line = 0; line < 40; ++line)
        logToHub(logger, "early " + std::to_string(line));
    std::vector<std::string> hub;
    setHubLog([&](const std::string& line) { hub.push_back(line); });
    ASSERT_EQ(hub.size(), 32u);
    EXPECT_EQ(hub.front(), "early 8");
    EXPECT_EQ(hub.back(), "early 39");
    logToHub(logger, "cannot watch x: installed applications are read again at every look");
    EXPECT_EQ(hub.back(), "cannot watch x: installed applications are read again at every look");
    EXPECT_EQ(capture->texts("surfaces").size(), 41u) << "every line in the unified log as well";
    setHubLog(nullptr);
    logToHub(logger, "after");
    EXPECT_EQ(hub.size(), 33u);
    // What waits for the next hub log goes with it.
    setHubLog([](const std::string&) {});
    setHubLog(nullptr);
}

} // namespace
} // namespace velto
