#pragma once

// A log line that an outsider can trigger at will (a refused or evicted peer) must not flood the log.

#include "VeltoCore/base/LineRateLimit.h"
#include "VeltoCore/base/VeltoLog.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace velto {

// Writes at most one line every `interval` to the logger, on the steady clock (see LineRateLimit), and says
// how many lines were held back when the interval closes: a thread of its own waits for that, started by the
// first line held back. Safe from any thread.
class RateLimitedLog {
public:
    static constexpr Duration kDefaultInterval = std::chrono::seconds(10);

    explicit RateLimitedLog(Logger logger, Duration interval = kDefaultInterval)
        : logger_(logger)
        , limit_(interval) {}
    // Says what is still held back, then stops and joins its thread.
    ~RateLimitedLog();
    RateLimitedLog(const RateLimitedLog&) = delete;
    RateLimitedLog& operator=(const RateLimitedLog&) = delete;

    void operator()(const std::string& text) {
        written([&] { return text; });
    }
    // The line is built by `text()` only when it is written.
    template <typename MakeText> void written(MakeText&& text) {
        std::optional<std::string> line;
        {
            std::lock_guard lock(mutex_);
            // Once lines are held back, the closer already waits for their interval to close.
            const bool closing = limit_.closesAt().has_value();
            line = limit_.passBuilt(now(), text);
            if (!line && !closing) sayWhenClosedLocked();
        }
        if (line) logger_(*line);
    }

private:
    static int64_t now() {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sayWhenClosedLocked();
    void sayWhenClosed();

    const Logger logger_;
    std::mutex mutex_;
    std::condition_variable wake_;
    LineRateLimit limit_;
    bool stopping_ = false;
    std::thread closer_;
};

} // namespace velto
