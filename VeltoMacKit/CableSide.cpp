#include "VeltoMacKit/CableSide.h"

#include <algorithm>
#include <utility>

namespace velto {

CableSide CableSide::probe(NetworkInterfaces& interfaces) {
    auto entries = interfaces.addresses();
    if (!entries) return {};
    return evaluate(*entries);
}

CableSide CableSide::evaluate(const std::vector<InterfaceAddress>& entries) {
    constexpr uint32_t mask = InterfaceAddress::up | InterfaceAddress::loopback | InterfaceAddress::running;
    constexpr uint32_t wanted = InterfaceAddress::up | InterfaceAddress::running;

    // Addresses grouped by interface, names in order of first appearance.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& entry : entries) {
        if ((entry.flags & mask) != wanted) continue;
        if (entry.family != InterfaceAddress::Family::ipv4 || !entry.numericHost) continue;
        auto it =
            std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == entry.name; });
        if (it == groups.end()) it = groups.insert(groups.end(), {entry.name, {}});
        it->second.push_back(*entry.numericHost);
    }

    CableSide result;
    for (const auto& [name, hosts] : groups) {
        const bool allSelfAssigned = std::all_of(
            hosts.begin(), hosts.end(), [](const std::string& h) { return h.starts_with("169.254."); });
        if (!allSelfAssigned) continue;
        result.interfaceNames.insert(name);
        if (!result.address) result.address = hosts.front();
    }
    return result;
}

} // namespace velto
