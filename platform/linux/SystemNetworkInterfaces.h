#pragma once

#include "VeltoMacKit/NetworkInterfaces.h"

namespace velto {

// getifaddrs, with IPv4 addresses printed by getnameinfo.
class SystemNetworkInterfaces final : public NetworkInterfaces {
public:
    std::optional<std::vector<InterfaceAddress>> addresses() override;
};

} // namespace velto
