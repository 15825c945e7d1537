#pragma once

// The main display's brightness as the backlight desktops choose shows it in sysfs, written through logind's
// SetBrightness on the user's session, which needs no privileges of this process.
//
// The choice goes by the kernel's kind of interface, as GNOME and KDE make it: a firmware one (ACPI) first,
// then a platform one (a vendor driver), then a raw one (the graphics driver's register), the first by name
// within a kind. The lowest level written is the smallest visible one, never 0: many panels go fully black at
// 0, and the slider's bottom is not meant to switch the screen off.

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

    // The lowest level written for a backlight of that maximum: 1 %, at least one step.
    static uint32_t lowestVisibleLevel(uint32_t maximum);

private:
    struct Backlight {
        std::string name;
        // 0 firmware, 1 platform, 2 raw, 3 anything else.
        int rank = 3;
        uint32_t brightness = 0;
        uint32_t maximum = 0;
    };
    std::optional<Backlight> chosenBacklight() const;

    Options options_;
    std::mutex mutex_;
    std::unique_ptr<sdbus::IConnection> connection_;
};

} // namespace velto
