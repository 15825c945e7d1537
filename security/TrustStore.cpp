#include "security/TrustStore.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/base/VeltoLog.h"

#include <fmt/format.h>
#include <ostream>
#include <string_view>

namespace velto {

std::string PairedPeer::unusableKeyLine() const {
    return fmt::format("keys: ignoring the key stored for {} ({}) - {} bytes, not {}",
                       escapedPhoneText(displayName), DeviceIDText::encode(deviceID).substr(0, 8),
                       keyBytes.size(), keyLength);
}

void PrintTo(const PairedPeer& peer, std::ostream* os) {
    *os << "PairedPeer{" << DeviceIDText::encode(peer.deviceID) << ", \"" << peer.displayName << "\", "
        << peer.keyBytes.size() << " key bytes <redacted>}";
}

TrustStore::Reading TrustStore::read() {
    Reading reading;
    try {
        reading.peers = allPeers();
        reading.problem = readProblem();
    } catch (const TrustStoreError& e) {
        reading.peers.clear();
        reading.problem = e.reason().empty() ? e.description() : e.reason();
    }
    return reading;
}

} // namespace velto

std::size_t std::hash<velto::PairedPeer>::operator()(const velto::PairedPeer& peer) const noexcept {
    std::size_t seed = std::hash<velto::IdempotencyKey>{}(peer.deviceID);
    const auto mix = [&seed](std::size_t h) {
        seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(std::hash<std::string>{}(peer.displayName));
    mix(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(peer.keyBytes.data()), peer.keyBytes.size())));
    return seed;
}
