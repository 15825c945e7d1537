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

// The live session's phone, by address, as the hub last reported it: besides loopback the one sender that
// may write to the drain and probe the path experiment. Safe from any thread.
class LivePhoneAddress {
public:
    void set(std::optional<boost::asio::ip::address> address);
    bool is(const boost::asio::ip::address& sender) const;

private:
    mutable std::mutex mutex_;
    std::optional<boost::asio::ip::address> address_;
};

// The phone log drain as the hub starts it: the process-wide one unless another is given. Besides
// loopback, only the live phone's address may write to it.
class SharedLogDrain final : public LogDrainSeam {
public:
    explicit SharedLogDrain(std::shared_ptr<LogDrain> drain = nullptr);

    // Followed by the path experiment too.
    const std::shared_ptr<LivePhoneAddress>& livePhone() const { return livePhone_; }

    void start() override;
    std::string logFileText() const override;
    std::optional<std::string> problem() const override;
    void setLivePhone(const std::optional<LinkPath>& path) override;

    // The path with the home folder written as "~".
    static std::string homeRelative(const std::filesystem::path& path, const std::filesystem::path& home);
    // The address a link's path leads to, without its port; none when it has no usable one.
    static std::optional<boost::asio::ip::address> phoneAddress(const LinkPath& path);

private:
    std::shared_ptr<LogDrain> drain_;
    // Shared with the drain's sender check, which runs on the drain's thread.
    std::shared_ptr<LivePhoneAddress> livePhone_ = std::make_shared<LivePhoneAddress>();
};

// The path experiment recorder: the process-wide one, armed by its environment variable on first use,
// unless another is given. Besides loopback, only `livePhone` may send it probes (none: nobody else).
class SharedPathExperiment final : public ExperimentSeam {
public:
    explicit SharedPathExperiment(std::shared_ptr<PathExperimentRecorder> recorder = nullptr,
                                  std::shared_ptr<LivePhoneAddress> livePhone = nullptr);

    bool isActive() override;
    std::optional<std::string> lanIPv4() override;
    void recordArrival(uint32_t sequence, uint8_t type, uint64_t sendTimestamp) override;

private:
    PathExperimentRecorder* recorder() const;
    void followLivePhone(PathExperimentRecorder& recorder);

    std::shared_ptr<PathExperimentRecorder> given_;
    std::shared_ptr<LivePhoneAddress> livePhone_;
    std::once_flag following_;
};

} // namespace velto
