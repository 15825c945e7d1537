/*
 * Checks the conversion from frequency to channel number, and that asking for the current channel
 * works on machines with and without a wireless interface.
 */
#include "platform/linux/Nl80211WifiChannelProbe.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(Nl80211WifiChannelProbeTest, ChannelNumbersOfFrequencies) {
    // Mostly 5 MHz steps from a base of the band: (2437 - 2407) / 5 = 6 and (5955 - 5950) / 5 = 1.
    // 2484 and 5935 lie off their band's grid.
    const std::pair<int64_t, std::optional<int64_t>> cases[] = {
        {2412, 1},   {2437, 6},   {2472, 13},           {2484, 14},        {5180, 36},         {5220, 44},
        {5240, 48},  {5745, 149}, {5825, 165},          {5935, 2},         {5955, 1},          {6415, 93},
        {4920, 184}, {58320, 1},  {2400, std::nullopt}, {0, std::nullopt}, {-5, std::nullopt},
    };
    for (const auto& [mhz, channel] : cases)
        EXPECT_EQ(Nl80211WifiChannelProbe::channelForFrequency(mhz), channel) << mhz;
}

TEST(Nl80211WifiChannelProbeTest, NoWirelessInterfaceMeansUnknown) {
    bool wireless = false;
    std::error_code ec;
    // The error code keeps a missing folder from throwing; it then counts as no wireless
    // interface.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec))
        wireless = wireless || std::filesystem::exists(entry.path() / "wireless");
    Nl80211WifiChannelProbe probe;
    const auto channel = probe.currentChannel(); // must answer without failing either way
    if (!wireless)
        EXPECT_EQ(channel, std::nullopt);
    else if (channel)
        EXPECT_GT(*channel, 0);
}

} // namespace
} // namespace velto
