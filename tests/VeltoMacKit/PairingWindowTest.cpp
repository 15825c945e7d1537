// The pairing window's length, read from the launch arguments, and what its notice says of a phone that left.

#include "VeltoMacKit/hub/PairingWindow.h"

#include "VeltoCore/base/TimestampSource.h"
#include "security/InMemoryTrustStore.h"
#include "tests/support/PairingWindowHub.h"
#include "tests/support/VirtualTime.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace velto {
namespace {

// Each row is a whole launch command, program name first. The first value after the flag is used,
// so 7 wins over a later 9, and 120 stands in when the flag is absent, has no value or has one
// that does not parse.
TEST(PairingWindowTest, TheLaunchArgumentSetsTheWindowLength) {
    struct Row {
        std::vector<std::string> arguments;
        int64_t seconds;
    };
    // The whole value must be a number: "5s" and "+-5" fall back to 120, while one leading plus or
    // minus is taken. Zero and negative lengths pass through unchanged. Both ends of int64_t are
    // accepted, and one past the upper end gives 120 rather than being clamped.
    const Row rows[] = {
        {{"velto"}, 120},
        {{"velto", "--uitest-pairing-window", "30"}, 30},
        {{"velto", "--uitest-pairing-window", "+5"}, 5},
        {{"velto", "--uitest-pairing-window", "-1"}, -1},
        {{"velto", "--uitest-pairing-window", "0"}, 0},
        {{"velto", "--uitest-pairing-window", "abc"}, 120},
        {{"velto", "--uitest-pairing-window", "5s"}, 120},
        {{"velto", "--uitest-pairing-window", ""}, 120},
        {{"velto", "--uitest-pairing-window", "+-5"}, 120},
        {{"velto", "--uitest-pairing-window"}, 120},
        {{"velto", "--uitest-pairing-window", "9223372036854775807"}, 9223372036854775807},
        {{"velto", "--uitest-pairing-window", "-9223372036854775808"}, std::numeric_limits<int64_t>::min()},
        {{"velto", "--uitest-pairing-window", "9223372036854775808"}, 120},
        {{"velto", "--uitest-pairing-window", "7", "--uitest-pairing-window", "9"}, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.back());
        EXPECT_EQ(PairingWindow::windowSeconds(row.arguments), row.seconds);
    }
    // This many seconds fits int64_t but not a Duration, so the conversion must stop at the end of
    // the range instead of wrapping round to the other sign.
    const std::vector<std::string> huge{"velto", "--uitest-pairing-window", "99999999999999"};
    EXPECT_EQ(PairingWindow::windowLength(huge), Duration::max());
    const std::vector<std::string> hugeNegative{"velto", "--uitest-pairing-window", "-99999999999999"};
    EXPECT_EQ(PairingWindow::windowLength(hugeNegative), Duration::min());
}

// A phone that left before its pairing was saved: the notice says its key stayed while it does, and that
// nothing was kept once that key was taken back (not another phone's).
TEST(PairingWindowTest, TheNoticeOfAPhoneThatLeftFollowsItsKey) {
    test::VirtualTime vt;
    test::PairingWindowHub hub;
    // The clock pointer has no owner, it merely points into vt. That is why vt is declared first
    // and so destroyed after the window.
    PairingWindow window(hub, HubTasks(vt.io.get_executor(), Logger(kMacSubsystem, "server")),
                         PairingWindow::Ports{std::make_shared<InMemoryTrustStore>(),
                                              std::shared_ptr<SleepClock>(std::shared_ptr<void>(), &vt.clock),
                                              std::make_shared<ManualTimestampSource>(1),
                                              {"velto"},
                                              {1, 1},
                                              Size2{1920, 1080}});
    using Kind = PairingNotice::Kind;
    const IdempotencyKey phone{7, 7};
    window.didNotComplete("velto-phone", phone);
    EXPECT_EQ(window.notice(), (PairingNotice{Kind::didNotCompleteKeyStayed, "velto-phone"}));
    // Another phone's key leaves the notice as it is, since the window compares it with the one
    // given to didNotComplete.
    window.keyTakenBack({8, 8});
    EXPECT_EQ(window.notice(), (PairingNotice{Kind::didNotCompleteKeyStayed, "velto-phone"}));
    window.keyTakenBack(phone);
    EXPECT_EQ(window.notice(), (PairingNotice{Kind::didNotComplete, "velto-phone"}));
    // Without a key the notice starts as didNotComplete, and a later keyTakenBack has nothing left
    // to change.
    window.didNotComplete("velto-phone");
    window.keyTakenBack(phone);
    EXPECT_EQ(window.notice(), (PairingNotice{Kind::didNotComplete, "velto-phone"}));
    // The anchor goes before the last run, so that work still queued finishes while the window and
    // hub exist.
    hub.anchor.reset();
    vt.runUntilIdle();
}

} // namespace
} // namespace velto
