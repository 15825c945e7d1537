#pragma once

#include "VeltoMacKit/MacRadio.h"

namespace velto {

// The channel of the first associated Wi-Fi client (station) interface, asked of nl80211 over a
// generic-netlink socket; none when there is no wireless interface or none is on a channel.
class Nl80211WifiChannelProbe : public WifiChannelProbe {
public:
    std::optional<int64_t> currentChannel() override;

    // IEEE 802.11 channel number of a centre frequency in MHz; none for a frequency of no band.
    static std::optional<int64_t> channelForFrequency(int64_t megahertz);
};

} // namespace velto
