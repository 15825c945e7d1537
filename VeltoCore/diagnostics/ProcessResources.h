#pragma once

// The process's memory footprint and consumed CPU time, read from the operating system through a
// small port so the core stays free of OS headers.

#include <cstdint>
#include <memory>
#include <optional>

namespace velto {

struct ResourceSample {
    std::optional<int64_t> footprintBytes;
    std::optional<double> cpuSeconds;

    std::optional<double> footprintMegabytes() const {
        if (!footprintBytes) return std::nullopt;
        return double(*footprintBytes) / 1048576.0;
    }
    bool operator==(const ResourceSample&) const = default;
};

// Reads the OS. Called on every display tick: implementations make no allocation per call and are
// safe to call from any thread. A failed reading is none.
class ProcessResourceReader {
public:
    virtual ~ProcessResourceReader() = default;
    // Memory the process holds and has not given back.
    virtual std::optional<int64_t> footprintBytes() = 0;
    // User plus system time.
    virtual std::optional<double> cpuSeconds() = 0;
};

struct ProcessResources {
    // The process-wide reader (installed once at start-up by the executable); with none installed
    // every reading is none. Returns the previous reader.
    static std::shared_ptr<ProcessResourceReader> setReader(std::shared_ptr<ProcessResourceReader> reader);

    static ResourceSample sample();
    static std::optional<int64_t> footprintBytes();
    static std::optional<double> cpuSeconds();
};

} // namespace velto
