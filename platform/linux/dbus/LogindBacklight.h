#pragma once

// The main display's brightness as the first backlight in sysfs shows it (in name order), written through
// logind's SetBrightness on the user's session, which needs no privileges of this process.

#include "VeltoMacKit/actions/DisplayBrightness.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace sdbus {
class IConnection;
} // namespace sdbus

namespace velto {

class LogindBacklight final : public DisplayBrightness {
public:
    struct Options {
        std::filesystem::path backlights = "/sys/class/backlight";
        // A bus address; empty for the system bus.
        std::string busAddress;
        std::chrono::milliseconds timeout{1000};
    };

    LogindBacklight();
    explicit LogindBacklight(Options options);
    ~LogindBacklight() override;
    LogindBacklight(const LogindBacklight&) = delete;
    LogindBacklight& operator=(const LogindBacklight&) = delete;

    std::optional<float> brightness() override;
    void setBrightness(float level) override;

private:
    struct Backlight {
        std::string name;
        uint32_t brightness = 0;
        uint32_t maximum = 0;
    };
    std::optional<Backlight> firstBacklight() const;

    Options options_;
    std::mutex mutex_;
    std::unique_ptr<sdbus::IConnection> connection_;
};

} // namespace velto
