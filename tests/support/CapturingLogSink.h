#pragma once

#include "VeltoCore/base/VeltoLog.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velto::test {

struct LogLine {
    std::string subsystem;
    std::string category;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

// Captures every unified-log line while it is installed; restores the previous sink on destruction.
class CapturingLogSink : public LogSink, public std::enable_shared_from_this<CapturingLogSink> {
public:
    void write(std::string_view subsystem, std::string_view category, std::string_view text) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({std::string(subsystem), std::string(category), std::string(text)});
    }
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The texts only, optionally of one category.
    std::vector<std::string> texts(std::string_view category = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (category.empty() || l.category == category) out.push_back(l.text);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// The same, also handing each line's text to `onLine`, on the thread that writes it.
class WatchedLogSink final : public CapturingLogSink {
public:
    explicit WatchedLogSink(std::function<void(std::string_view)> onLine)
        : onLine_(std::move(onLine)) {}
    void write(std::string_view subsystem, std::string_view category, std::string_view text) override {
        CapturingLogSink::write(subsystem, category, text);
        if (onLine_) onLine_(text);
    }

private:
    const std::function<void(std::string_view)> onLine_;
};

// RAII installation: `ScopedLogCapture capture; ... capture->texts()`.
class ScopedLogCapture {
public:
    ScopedLogCapture()
        : sink_(std::make_shared<CapturingLogSink>())
        , previous_(setLogSink(sink_)) {}
    ~ScopedLogCapture() { setLogSink(previous_); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
    CapturingLogSink* operator->() const { return sink_.get(); }

private:
    std::shared_ptr<CapturingLogSink> sink_;
    std::shared_ptr<LogSink> previous_;
};

} // namespace velto::test
