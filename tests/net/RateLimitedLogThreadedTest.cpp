#include "net/RateLimitedLog.h"
#include "net/VeltoLog.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// A burst that simply stops is still counted: when its interval closes, a line says how many like its first
// were held back; and a log that goes says at once what it still holds back.
TEST(RateLimitedLogThreadedTest, TheCountIsSaidWhenTheIntervalCloses) {
    test::ScopedLogCapture capture;
    const auto texts = [&] { return capture->texts("listener"); };
    {
        RateLimitedLog log(VeltoLog::listener, 2s);
        for (const char* line : {"refused a", "refused b", "refused c"})
            log(line);
        EXPECT_EQ(texts(), Texts{"refused a"});
        ASSERT_TRUE(test::waitUntil([&] { return texts().size() == 2; }, 10s));
        EXPECT_EQ(texts(), (Texts{"refused a", "2 more like \u201crefused a\u201d not logged"}));

        // Said already: the next line has nothing to add.
        log("refused d");
        log("refused e");
        EXPECT_EQ(texts().back(), "refused d");
    }
    EXPECT_EQ(texts().back(), "1 more like \u201crefused d\u201d not logged");
    EXPECT_EQ(texts().size(), 4u);
}

} // namespace
} // namespace velto
