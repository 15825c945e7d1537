/*
 * Connects the hub to the phone log drain and the path experiment, and limits who may send to
 * either. Both get a sender check that reads one shared, mutex-guarded address, so a single
 * setLivePhone call changes the answer for both when they were given the same holder. Arrivals
 * pass straight to the recorder, if there is one, stamped on its own clock.
 */
#include "VeltoMacKit/SharedLogDrain.h"

#include "VeltoMacKit/LogDrain.h"
#include "VeltoMacKit/PathExperimentRecorder.h"

#include <cstdlib>

namespace velto {

void LivePhoneAddress::set(std::optional<boost::asio::ip::address> address) {
    std::lock_guard lock(mutex_);
    address_ = std::move(address);
}

// With no address set, this matches nobody.
bool LivePhoneAddress::is(const boost::asio::ip::address& sender) const {
    std::lock_guard lock(mutex_);
    return address_ && *address_ == sender;
}

// The fallback pointer aliases an empty shared_ptr: it points at the process-wide drain but owns
// nothing, so destroying this object never deletes that drain.
SharedLogDrain::SharedLogDrain(std::shared_ptr<LogDrain> drain)
    : drain_(drain ? std::move(drain)
                   : std::shared_ptr<LogDrain>(std::shared_ptr<void>(), &LogDrain::shared())) {
    // The check holds its own reference to the address holder, so it stays valid even if it
    // outlives this object.
    drain_->setSenderCheck(
        [live = livePhone_](const boost::asio::ip::address& sender) { return live->is(sender); });
}

void SharedLogDrain::start() {
    drain_->start();
}

std::string SharedLogDrain::logFileText() const {
    const char* home = std::getenv("HOME");
    return homeRelative(drain_->logPath(), home ? home : "");
}

std::optional<std::string> SharedLogDrain::problem() const {
    return drain_->problem();
}

// A missing path, or one without a parsable numeric host, clears the address, so the previous
// phone stops matching.
void SharedLogDrain::setLivePhone(const std::optional<LinkPath>& path) {
    livePhone_->set(path ? phoneAddress(*path) : std::nullopt);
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
    // Normalising keeps a trailing slash, which would defeat the comparisons below: "/home/ann/"
    // becomes "/home/ann".
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base.empty() || base == "/") return text;
    if (text == base) return "~";
    // The added slash keeps a sibling out: with home "/home/ann", "/home/ann/x.log" gives
    // "~/x.log" but "/home/annex/x.log" stays whole.
    if (text.starts_with(base + "/")) return "~" + text.substr(base.size());
    return text;
}

SharedPathExperiment::SharedPathExperiment(std::shared_ptr<PathExperimentRecorder> recorder,
                                           std::shared_ptr<LivePhoneAddress> livePhone)
    : given_(std::move(recorder))
    , livePhone_(std::move(livePhone)) {
    if (given_) followLivePhone(*given_);
}

PathExperimentRecorder* SharedPathExperiment::recorder() const {
    return given_ ? given_.get() : PathExperimentRecorder::active();
}

void SharedPathExperiment::followLivePhone(PathExperimentRecorder& recorder) {
    // Until this runs the recorder hears loopback only.
    std::call_once(following_, [&] {
        recorder.setSenderCheck(
            [live = livePhone_](const boost::asio::ip::address& sender) { return live && live->is(sender); });
    });
}

// For the process-wide recorder this call installs the sender check; recordArrival does not.
bool SharedPathExperiment::isActive() {
    auto* r = recorder();
    if (r) followLivePhone(*r);
    return r != nullptr;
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
