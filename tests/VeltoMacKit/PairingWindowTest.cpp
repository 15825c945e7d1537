// The pairing window's length, read from the launch arguments.

#include "VeltoMacKit/hub/PairingWindow.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace velto {
namespace {

TEST(PairingWindowTest, TheLaunchArgumentSetsTheWindowLength) {
    struct Row {
        std::vector<std::string> arguments;
        int64_t seconds;
    };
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
    const std::vector<std::string> huge{"velto", "--uitest-pairing-window", "99999999999999"};
    EXPECT_EQ(PairingWindow::windowLength(huge), Duration::max());
    const std::vector<std::string> hugeNegative{"velto", "--uitest-pairing-window", "-99999999999999"};
    EXPECT_EQ(PairingWindow::windowLength(hugeNegative), Duration::min());
}

} // namespace
} // namespace velto
