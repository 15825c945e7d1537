#pragma once

// The microphone and output mutes a deck key toggles, and the microphone level the gain slider moves.
//
// A microphone without a settable mute switch is muted by turning its volume to zero; the level it had is
// remembered, per device, and brought back by the next toggle. One `AudioInputMute` serves the whole
// process, so that the toggle and the gain slider share that memory. Both classes are confined to the main
// executor.

#include "VeltoMacKit/actions/AudioDevices.h"

#include <map>
#include <memory>

namespace velto {

// What a toggle answers.
struct MuteState {
    static constexpr uint8_t live = 0;
    static constexpr uint8_t muted = 1;
    // No device, or its state cannot be read or changed.
    static constexpr uint8_t unavailable = 2;
};

// Values written to a device are brought into 0...1 first: at most 0 gives 0, above 1 gives 1.
float clampedToUnit(float value);

class AudioInputMute {
public:
    // A volume at or below this counts as muted.
    static constexpr float kMutedVolume = 0.001f;
    // The level restored when none usable is remembered.
    static constexpr float kRestoredLevel = 0.75f;

    struct Gain {
        float level = 0;
        bool settable = false;
        bool operator==(const Gain&) const = default;
    };

    explicit AudioInputMute(std::shared_ptr<AudioDevices> devices);

    // Whether the default microphone is muted, by its switch or by a volume at zero.
    bool muteState();
    // Mutes a live microphone and unmutes a muted one; answers the state after the toggle.
    uint8_t toggle();
    // The microphone's level and whether it can be set. While muted by volume, the level it comes back to.
    Gain gain();
    // Sets the level (clamped). While muted by volume it only changes the level the next toggle restores.
    void setGain(float value);

    // The level a device had when it was last muted by volume.
    std::optional<float> rememberedLevel(AudioDevices::DeviceID device) const;

private:
    using Direction = AudioDevices::Direction;
    using DeviceID = AudioDevices::DeviceID;

    uint8_t muteProperty(DeviceID device);
    bool setMuteProperty(bool muted, DeviceID device);
    bool setVolume(float value, DeviceID device);
    uint8_t toggleByVolume(DeviceID device);

    std::shared_ptr<AudioDevices> devices_;
    std::map<DeviceID, float> rememberedLevels_;
};

class SystemOutputMute {
public:
    explicit SystemOutputMute(std::shared_ptr<AudioDevices> devices);

    // Whether the default output is muted; false when that cannot be told.
    bool muteState();
    // Answers the state after the toggle; unavailable when the output has no settable mute.
    uint8_t toggle();

private:
    std::shared_ptr<AudioDevices> devices_;
};

} // namespace velto
