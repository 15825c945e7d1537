#include "platform/linux/dbus/LogindBacklight.h"

#include "platform/linux/dbus/BusAddress.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sdbus-c++/sdbus-c++.h>
#include <vector>

namespace velto {

namespace {

std::optional<uint32_t> readNumber(const std::filesystem::path& file) {
    std::ifstream in(file);
    int64_t value = -1;
    if (!(in >> value) || value < 0 || value > int64_t(UINT32_MAX)) return std::nullopt;
    return uint32_t(value);
}

} // namespace

LogindBacklight::LogindBacklight()
    : LogindBacklight(Options{}) {}

LogindBacklight::LogindBacklight(Options options)
    : options_(std::move(options)) {}

LogindBacklight::~LogindBacklight() = default;

std::optional<LogindBacklight::Backlight> LogindBacklight::firstBacklight() const {
    std::error_code error;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(options_.backlights, error))
        entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    if (entries.empty()) return std::nullopt;
    const auto& first = entries.front();
    const auto brightness = readNumber(first / "brightness");
    const auto maximum = readNumber(first / "max_brightness");
    if (!brightness || !maximum || *maximum == 0) return std::nullopt;
    return Backlight{first.filename().string(), *brightness, *maximum};
}

std::optional<float> LogindBacklight::brightness() {
    const auto backlight = firstBacklight();
    if (!backlight) return std::nullopt;
    return float(double(backlight->brightness) / double(backlight->maximum));
}

void LogindBacklight::setBrightness(float level) {
    if (!std::isfinite(level)) return;
    const auto backlight = firstBacklight();
    if (!backlight) return;
    const auto value =
        uint32_t(std::lround(std::clamp(double(level), 0.0, 1.0) * double(backlight->maximum)));
    std::lock_guard lock(mutex_);
    const std::string address = options_.busAddress.empty()
                                    ? busaddress::defaultAddress(busaddress::Bus::system)
                                    : options_.busAddress;
    if (!connection_ && !busaddress::isReachable(address)) return;
    try {
        if (!connection_) connection_ = sdbus::createSessionBusConnectionWithAddress(address);
        auto session = sdbus::createProxy(*connection_, "org.freedesktop.login1",
                                          "/org/freedesktop/login1/session/auto");
        session->callMethod("SetBrightness")
            .onInterface("org.freedesktop.login1.Session")
            .withTimeout(options_.timeout)
            .withArguments(std::string("backlight"), backlight->name, value);
    } catch (const sdbus::Error&) {
        // No logind, no session or a refusal: the brightness stays as it is.
        connection_.reset();
    }
}

} // namespace velto
