#include "platform/linux/Nl80211WifiChannelProbe.h"

#include <linux/nl80211.h>
#include <memory>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

namespace velto {

namespace {

struct Found {
    std::optional<int64_t> megahertz;
};

int onInterface(nl_msg* msg, void* arg) {
    auto* found = static_cast<Found*>(arg);
    auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nlattr* attrs[NL80211_ATTR_MAX + 1] = {};
    if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0), nullptr) <
        0)
        return NL_SKIP;
    if (found->megahertz || !attrs[NL80211_ATTR_IFTYPE] || !attrs[NL80211_ATTR_WIPHY_FREQ]) return NL_SKIP;
    if (nla_get_u32(attrs[NL80211_ATTR_IFTYPE]) != NL80211_IFTYPE_STATION) return NL_SKIP;
    found->megahertz = nla_get_u32(attrs[NL80211_ATTR_WIPHY_FREQ]);
    return NL_SKIP;
}

} // namespace

std::optional<int64_t> Nl80211WifiChannelProbe::channelForFrequency(int64_t f) {
    if (f == 2484) return 14;
    if (f >= 2412 && f <= 2472) return (f - 2407) / 5;
    if (f == 5935) return 2; // the one 6 GHz channel below the band's grid
    if (f >= 5955 && f <= 7115) return (f - 5950) / 5;
    if (f >= 4910 && f <= 4980) return (f - 4000) / 5;
    if (f >= 5000 && f <= 5925) return (f - 5000) / 5;
    if (f >= 58320 && f <= 70200) return (f - 56160) / 2160;
    return std::nullopt;
}

std::optional<int64_t> Nl80211WifiChannelProbe::currentChannel() {
    std::unique_ptr<nl_sock, decltype(&nl_socket_free)> sock(nl_socket_alloc(), nl_socket_free);
    if (!sock || genl_connect(sock.get()) < 0) return std::nullopt;
    const int family = genl_ctrl_resolve(sock.get(), "nl80211");
    if (family < 0) return std::nullopt; // no wireless stack at all

    std::unique_ptr<nl_msg, decltype(&nlmsg_free)> msg(nlmsg_alloc(), nlmsg_free);
    if (!msg || !genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP,
                             NL80211_CMD_GET_INTERFACE, 0))
        return std::nullopt;
    Found found;
    if (nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, onInterface, &found) < 0)
        return std::nullopt;
    if (nl_send_auto(sock.get(), msg.get()) < 0) return std::nullopt;
    if (nl_recvmsgs_default(sock.get()) < 0) return std::nullopt;
    if (!found.megahertz) return std::nullopt;
    return channelForFrequency(*found.megahertz);
}

} // namespace velto
