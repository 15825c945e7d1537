#include "VeltoCore/diagnostics/SignalMonitor.h"

namespace velto {

std::array<SignalMonitor::Reading, 7> SignalMonitor::readings(double now) const {
    std::array<Reading, 7> out{};
    for (size_t i = 0; i < watched.size(); ++i) {
        const MessageType k = watched[i];
        Reading& r = out[i];
        r.type = k;
        if (const auto& last = lastSeen[rawValue(k)]) {
            r.secondsSinceLast = now - *last;
            r.isLive = now - *last <= liveWindowSeconds;
        }
        r.count = counts[rawValue(k)];
    }
    return out;
}

} // namespace velto
