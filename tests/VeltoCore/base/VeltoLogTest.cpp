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
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"plain \\ text, é and 🙂", "plain \\ text, é and 🙂"},
        {"name\n12:00:00.000  forged line", "name\\n12:00:00.000  forged line"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b[2J\x1b[Hclear", "\\x1b[2J\\x1b[Hclear"},
        {std::string("nul\0bel\x07"
                     "del\x7f",
                     12),
         "nul\\x00bel\\x07del\\x7f"},
        {"c1 \xc2\x9b"
         "31m and nbsp \xc2\xa0",
         "c1 \\u009b31m and nbsp \xc2\xa0"},
        {"cut \xe2\x82 and lone \xff", "cut \\xe2\\x82 and lone \\xff"},
    };
    return all;
}

TEST(VeltoLogTest, ControlCharactersAndBrokenUtf8AreEscaped) {
    for (const auto& c : cases()) {
        EXPECT_EQ(escapedForLog(c.text), c.logged) << c.logged;
        EXPECT_EQ(escapedForLog(escapedForLog(c.text)), c.logged) << "escaping twice changes nothing";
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

} // namespace
} // namespace velto
