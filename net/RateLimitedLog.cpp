#include "net/RateLimitedLog.h"

#include <fmt/format.h>

namespace velto {

void RateLimitedLog::operator()(const std::string& text) {
    uint64_t heldBack = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (last_ && now - *last_ < interval_) {
            ++heldBack_;
            return;
        }
        last_ = now;
        heldBack = heldBack_;
        heldBack_ = 0;
    }
    logger_(heldBack == 0 ? text : fmt::format("{} ({} more like it not logged)", text, heldBack));
}

} // namespace velto
