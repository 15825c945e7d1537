#pragma once

// A log line that an outsider can trigger at will (a refused or evicted peer) must not flood the log.

#include "VeltoCore/base/LineRateLimit.h"
#include "VeltoCore/base/VeltoLog.h"

#include <chrono>
#include <mutex>
#include <string>

namespace velto {

// Writes at most one line every `interval` to the logger, on the steady clock (see LineRateLimit). Safe from
// any thread.
class RateLimitedLog {
public:
    static constexpr Duration kDefaultInterval = std::chrono::seconds(10);

    explicit RateLimitedLog(Logger logger, Duration interval = kDefaultInterval)
        : logger_(logger)
        , limit_(interval) {}

    void operator()(const std::string& text) {
        written([&] { return text; });
    }
    // The line is built by `text()` only when it is written.
    template <typename MakeText> void written(MakeText&& text) {
        std::optional<std::string> line;
        {
            std::lock_guard lock(mutex_);
            line = limit_.passBuilt(now(), text);
        }
        if (line) logger_(*line);
    }

private:
    static int64_t now() {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    const Logger logger_;
    std::mutex mutex_;
    LineRateLimit limit_;
};

} // namespace velto
