#pragma once

#include "VeltoMacKit/MacRadio.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace velto::test {

// A Wi-Fi channel set by the test; counts how often it was asked.
class FakeWifiChannelProbe : public WifiChannelProbe {
public:
    std::optional<int64_t> currentChannel() override {
        ++queries;
        std::lock_guard lock(mutex_);
        return channel_;
    }
    void setChannel(std::optional<int64_t> c) {
        std::lock_guard lock(mutex_);
        channel_ = c;
    }
    std::atomic<int> queries{0};

private:
    std::mutex mutex_;
    std::optional<int64_t> channel_;
};

// A hand-moved clock for MacRadio's cache.
struct ManualClock {
    std::shared_ptr<std::atomic<int64_t>> nanoseconds = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
    MacRadio::Clock clock() const {
        return [n = nanoseconds] { return std::chrono::nanoseconds(n->load()); };
    }
    void advance(std::chrono::nanoseconds d) { *nanoseconds += d.count(); }
};

// Installs a fake probe and a manual clock into MacRadio for one test; removes them afterwards.
struct ScopedFakeRadio {
    std::shared_ptr<FakeWifiChannelProbe> probe = std::make_shared<FakeWifiChannelProbe>();
    ManualClock time;
    ScopedFakeRadio() { MacRadio::install(probe, time.clock()); }
    ~ScopedFakeRadio() { MacRadio::install(nullptr); }
};

} // namespace velto::test
