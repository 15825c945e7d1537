#pragma once

#include "VeltoCore/diagnostics/ProcessResources.h"

#include <atomic>
#include <optional>

namespace velto::test {

// Answers whatever the test sets; not thread-safe, set values before sharing.
class FakeProcessResourceReader : public ProcessResourceReader {
public:
    std::optional<int64_t> footprint;
    std::optional<double> cpu;
    std::atomic<int> reads{0};

    std::optional<int64_t> footprintBytes() override {
        ++reads;
        return footprint;
    }
    std::optional<double> cpuSeconds() override { return cpu; }
};

} // namespace velto::test
