#pragma once

// A log line that an outsider can trigger at will (a refused or evicted peer) must not flood the log.

#include "VeltoCore/base/Timestamp.h"
#include "VeltoCore/base/VeltoLog.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace velto {

// Writes at most one line every `interval`; the lines held back in between are counted, and the next line
// written says how many there were. Safe from any thread.
class RateLimitedLog {
public:
    static constexpr Duration kDefaultInterval = std::chrono::seconds(10);

    explicit RateLimitedLog(Logger logger, Duration interval = kDefaultInterval)
        : logger_(logger)
        , interval_(interval) {}

    void operator()(const std::string& text);

private:
    const Logger logger_;
    const Duration interval_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    uint64_t heldBack_ = 0;
};

} // namespace velto
