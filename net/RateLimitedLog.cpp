#include "net/RateLimitedLog.h"

namespace velto {

RateLimitedLog::~RateLimitedLog() {
    std::optional<std::string> line;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        line = limit_.heldBack();
    }
    wake_.notify_all();
    if (closer_.joinable()) closer_.join();
    if (line) logger_(*line);
}

void RateLimitedLog::sayWhenClosedLocked() {
    // Owned by this log, which stops and joins it before it goes.
    if (!closer_.joinable()) closer_ = std::thread([this] { sayWhenClosed(); });
    wake_.notify_all();
}

void RateLimitedLog::sayWhenClosed() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto closes = limit_.closesAt();
        if (!closes) {
            wake_.wait(lock);
            continue;
        }
        const std::chrono::steady_clock::time_point due{Duration(*closes)};
        if (wake_.wait_until(lock, due, [&] { return stopping_; })) break;
        if (std::chrono::steady_clock::now() < due) continue;
        if (auto line = limit_.heldBack()) {
            lock.unlock();
            logger_(*line);
            lock.lock();
        }
    }
}

} // namespace velto
