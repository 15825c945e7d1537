/*
 * Reads the display's brightness from sysfs and writes it through logind. Reading and writing both
 * look the backlight up afresh with chosenBacklight(), so one that appears or goes is noticed at
 * the next call. Only setBrightness() needs the bus: it connects at the first write, keeps the
 * connection under the mutex, and drops it after an error so that the next write connects again.
 */
#include "platform/linux/dbus/LogindBacklight.h"

#include "platform/linux/dbus/BusAddress.h"
#include "platform/linux/dbus/SystemBusWatch.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sdbus-c++/sdbus-c++.h>
#include <tuple>

namespace velto {

namespace {

std::optional<uint32_t> readNumber(const std::filesystem::path& file) {
    std::ifstream in(file);
    // Read as a signed 64-bit number so that a negative or oversized value is seen and refused
    // rather than wrapped.
    int64_t value = -1;
    if (!(in >> value) || value < 0 || value > int64_t(UINT32_MAX)) return std::nullopt;
    return uint32_t(value);
}

// A lower rank wins. A type file that cannot be read gives 3, which keeps the backlight as a last
// choice.
int typeRank(const std::filesystem::path& backlight) {
    std::ifstream in(backlight / "type");
    std::string type;
    in >> type;
    if (type == "firmware") return 0;
    if (type == "platform") return 1;
    if (type == "raw") return 2;
    return 3;
}

} // namespace

LogindBacklight::LogindBacklight()
    : LogindBacklight(Options{}) {}

LogindBacklight::LogindBacklight(Options options)
    : options_(std::move(options)) {}

LogindBacklight::~LogindBacklight() = default;

std::optional<LogindBacklight::Backlight> LogindBacklight::chosenBacklight() const {
    std::error_code error;
    std::optional<Backlight> chosen;
    // With the error code passed, a folder that is not there gives an empty range instead of an
    // exception, and so no backlight.
    for (const auto& entry : std::filesystem::directory_iterator(options_.backlights, error)) {
        Backlight candidate{entry.path().filename().string(), typeRank(entry.path())};
        // The folder's order is unspecified, so the lowest pair of rank and name is kept: a raw
        // one (2) found first still gives way to a firmware one (0) found later.
        if (chosen && std::tie(chosen->rank, chosen->name) < std::tie(candidate.rank, candidate.name))
            continue;
        const auto brightness = readNumber(entry.path() / "brightness");
        const auto maximum = readNumber(entry.path() / "max_brightness");
        // One that cannot be read is passed over rather than leaving the slider dead.
        if (!brightness || !maximum || *maximum == 0) continue;
        candidate.brightness = *brightness;
        candidate.maximum = *maximum;
        chosen = std::move(candidate);
    }
    return chosen;
}

uint32_t LogindBacklight::lowestVisibleLevel(uint32_t maximum) {
    // A maximum of 937 gives 9; a maximum of 15 gives 0 by the division, raised to 1.
    return std::max<uint32_t>(1, maximum / 100);
}

std::optional<float> LogindBacklight::brightness() {
    const auto backlight = chosenBacklight();
    if (!backlight) return std::nullopt;
    // The maximum is not 0 here, as chosenBacklight() passes over such a backlight.
    return float(double(backlight->brightness) / double(backlight->maximum));
}

void LogindBacklight::setBrightness(float level) {
    // NaN would pass through std::clamp, and std::lround has no defined result for it.
    if (!std::isfinite(level)) return;
    const auto backlight = chosenBacklight();
    if (!backlight) return;
    // With a maximum of 937, level 0.5 gives 468.5, rounded to 469; level 0 gives the floor of 9,
    // and level 2 is clamped to 937.
    const auto value =
        std::max(lowestVisibleLevel(backlight->maximum),
                 uint32_t(std::lround(std::clamp(double(level), 0.0, 1.0) * double(backlight->maximum))));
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
    } catch (const sdbus::Error& error) {
        // No logind, no session or a refusal: the brightness stays as it is.
        if (connection_) SystemBusWatch::report("logind's connection", error.getMessage());
        // The proxy was destroyed on leaving the try block, so it no longer uses the connection
        // dropped here.
        connection_.reset();
    }
}

} // namespace velto
