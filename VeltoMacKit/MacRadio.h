#pragma once

// The desktop's own Wi-Fi channel, read through a probe and cached process-wide so that the advice,
// the path experiment and the pump's summary share one reading per maximum age.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velto {

// Asks the system for the channel of its Wi-Fi client interface; none without Wi-Fi, with Wi-Fi off
// or not associated. May block briefly; called under the cache's lock.
class WifiChannelProbe {
public:
    virtual ~WifiChannelProbe() = default;
    virtual std::optional<int64_t> currentChannel() = 0;
};

struct MacRadio {
    // A monotonic clock that keeps counting through sleep.
    using Clock = std::function<std::chrono::nanoseconds()>;

    // The cached reading when younger than `maximumAge`, else a fresh one. Any thread.
    static std::optional<int64_t> wifiChannel(std::chrono::nanoseconds maximumAge);

    // Installs the process-wide probe (none: no channel is ever known) and, for tests, the clock;
    // forgets the cached reading. The executable installs the platform's probe at start-up.
    static void install(std::shared_ptr<WifiChannelProbe> probe, Clock clock = {});
};

} // namespace velto
