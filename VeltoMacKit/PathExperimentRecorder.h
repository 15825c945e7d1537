#pragma once

// The opt-in path experiment: every packet of the live link (stream A), every probe datagram the
// phone sends to a separate UDP port (stream B) and the desktop's Wi-Fi channel once a second, each
// into its own CSV file on one time base, so the streams can be lined up afterwards. The probe port
// hears loopback and the live phone only, each file has a cap per launch, and only the last few
// experiment folders are kept.

#include "VeltoMacKit/LogDrain.h"

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

class PathExperimentRecorder {
public:
    static constexpr uint16_t probePort = 45997;
    static constexpr const char* environmentVariable = "VELTO_PATH_EXPERIMENT";
    static constexpr const char* folderPrefix = "path-experiment-";

    struct Options {
        std::filesystem::path directory; // the experiment's own folder
        boost::asio::ip::address bindAddress = boost::asio::ip::address_v6::any(); // both families
        uint16_t port = PathExperimentRecorder::probePort;
        // The Wi-Fi channel for channel.csv; by default the shared reading at most 0.9 s old.
        std::function<std::optional<int64_t>()> readChannel;
        std::chrono::nanoseconds samplePeriod = std::chrono::seconds(1);
        // Each file's size at most, per launch: a row that would go past it is dropped, as is every later
        // one.
        int64_t capBytes = 20'000'000;
        // Experiment folders beside this one that stay, this one included; older ones are removed at arm.
        size_t keptFolders = 5;
    };
    // path-experiment-yyyyMMdd-HHmmss (local time, now) in the state folder, every interface, port 45997.
    static Options defaultOptions();

    // The process-wide recorder, armed on first access when the environment variable is exactly "1";
    // otherwise null for the rest of the process.
    static PathExperimentRecorder* active();
    static bool isArmedBy(const char* environmentValue);

    // The IPv4 address of the interface of the default route, as dotted decimal.
    static std::optional<std::string> lanIPv4();
    // The interface of the default route in /proc/net/route text (the lowest metric wins).
    static std::optional<std::string> defaultRouteInterface(std::string_view procNetRoute);
    // The experiment's time base (a raw monotonic clock that stops during sleep), in nanoseconds.
    static uint64_t clockNanoseconds();

    explicit PathExperimentRecorder(Options options);
    ~PathExperimentRecorder();
    PathExperimentRecorder(const PathExperimentRecorder&) = delete;
    PathExperimentRecorder& operator=(const PathExperimentRecorder&) = delete;

    // Creates the folder and files, starts the probe listener and the channel sampler. Call once.
    void arm();

    // One expA.csv row; any thread, no allocation.
    void recordA(uint32_t sequence, uint8_t type, uint64_t sendTimestamp, uint64_t receivedAt);

    // Besides loopback, who may send probes; without a check, nobody else. Any thread.
    void setSenderCheck(SenderGate::Check check);
    bool acceptsSender(const boost::asio::ip::address& sender) const;

    const std::filesystem::path& directory() const;
    // The probe listener's port once it is listening.
    std::optional<uint16_t> probeLocalPort() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velto
