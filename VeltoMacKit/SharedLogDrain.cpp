#include "VeltoMacKit/SharedLogDrain.h"

#include "VeltoMacKit/LogDrain.h"
#include "VeltoMacKit/PathExperimentRecorder.h"

#include <cstdlib>

namespace velto {

SharedLogDrain::SharedLogDrain(std::shared_ptr<LogDrain> drain)
    : drain_(drain ? std::move(drain)
                   : std::shared_ptr<LogDrain>(std::shared_ptr<void>(), &LogDrain::shared())) {
    drain_->setSenderCheck([live = livePhone_](const boost::asio::ip::address& sender) {
        std::lock_guard lock(live->mutex);
        return live->address && *live->address == sender;
    });
}

void SharedLogDrain::start() {
    drain_->start();
}

std::string SharedLogDrain::logFileText() const {
    const char* home = std::getenv("HOME");
    return homeRelative(drain_->logPath(), home ? home : "");
}

void SharedLogDrain::setLivePhone(const std::optional<LinkPath>& path) {
    auto address = path ? phoneAddress(*path) : std::nullopt;
    std::lock_guard lock(livePhone_->mutex);
    livePhone_->address = std::move(address);
}

std::optional<boost::asio::ip::address> SharedLogDrain::phoneAddress(const LinkPath& path) {
    if (!path.remoteHostForDial) return std::nullopt;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(*path.remoteHostForDial, ec);
    if (ec) return std::nullopt;
    return LogDrain::unmapped(address);
}

std::string SharedLogDrain::homeRelative(const std::filesystem::path& path,
                                         const std::filesystem::path& home) {
    const auto text = path.lexically_normal().string();
    auto base = home.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base.empty() || base == "/") return text;
    if (text == base) return "~";
    if (text.starts_with(base + "/")) return "~" + text.substr(base.size());
    return text;
}

SharedPathExperiment::SharedPathExperiment(std::shared_ptr<PathExperimentRecorder> recorder)
    : given_(std::move(recorder)) {}

PathExperimentRecorder* SharedPathExperiment::recorder() const {
    return given_ ? given_.get() : PathExperimentRecorder::active();
}

bool SharedPathExperiment::isActive() {
    return recorder() != nullptr;
}

std::optional<std::string> SharedPathExperiment::lanIPv4() {
    return PathExperimentRecorder::lanIPv4();
}

void SharedPathExperiment::recordArrival(uint32_t sequence, uint8_t type, uint64_t sendTimestamp) {
    // The same clock as the probes and the channel samples, so the three files line up.
    if (auto* r = recorder())
        r->recordA(sequence, type, sendTimestamp, PathExperimentRecorder::clockNanoseconds());
}

} // namespace velto
