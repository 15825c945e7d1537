#pragma once

#include "VeltoMacKit/HubSeams.h"

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velto {

class LogDrain;
class PathExperimentRecorder;

// The phone log drain as the hub starts it: the process-wide one unless another is given. Besides
// loopback, only the live phone's address may write to it.
class SharedLogDrain final : public LogDrainSeam {
public:
    explicit SharedLogDrain(std::shared_ptr<LogDrain> drain = nullptr);

    void start() override;
    std::string logFileText() const override;
    void setLivePhone(const std::optional<LinkPath>& path) override;

    // The path with the home folder written as "~".
    static std::string homeRelative(const std::filesystem::path& path, const std::filesystem::path& home);
    // The address a link's path leads to, without its port; none when it has no usable one.
    static std::optional<boost::asio::ip::address> phoneAddress(const LinkPath& path);

private:
    struct LivePhone {
        std::mutex mutex;
        std::optional<boost::asio::ip::address> address;
    };
    std::shared_ptr<LogDrain> drain_;
    // Shared with the drain's sender check, which runs on the drain's thread.
    std::shared_ptr<LivePhone> livePhone_ = std::make_shared<LivePhone>();
};

// The path experiment recorder: the process-wide one, armed by its environment variable on first use,
// unless another is given.
class SharedPathExperiment final : public ExperimentSeam {
public:
    explicit SharedPathExperiment(std::shared_ptr<PathExperimentRecorder> recorder = nullptr);

    bool isActive() override;
    std::optional<std::string> lanIPv4() override;
    void recordArrival(uint32_t sequence, uint8_t type, uint64_t sendTimestamp) override;

private:
    PathExperimentRecorder* recorder() const;

    std::shared_ptr<PathExperimentRecorder> given_;
};

} // namespace velto
