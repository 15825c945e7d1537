#pragma once

// The desktop's default microphone and output: their mute switches and volumes. Every call asks the audio
// system anew; nothing is cached, so a change made elsewhere is seen at the next call.

#include <cstdint>
#include <optional>

namespace velto {

class AudioDevices {
public:
    enum class Direction { input, output };
    // The audio system's own number for a device. Zero is a device like any other.
    using DeviceID = uint32_t;

    virtual ~AudioDevices() = default;

    // The default device of that direction; none without one or without an audio system.
    virtual std::optional<DeviceID> defaultDevice(Direction direction) = 0;

    // The mute switch: none when the device has none or it cannot be read.
    virtual std::optional<bool> mute(DeviceID device, Direction direction) = 0;
    virtual bool isMuteSettable(DeviceID device, Direction direction) = 0;
    // False when the device has no settable mute or the write fails.
    virtual bool setMute(DeviceID device, Direction direction, bool muted) = 0;

    // The volume from 0 to 1 (more when amplified): none when the device has none or it cannot be read.
    virtual std::optional<float> volume(DeviceID device, Direction direction) = 0;
    virtual bool isVolumeSettable(DeviceID device, Direction direction) = 0;
    // Writes `level` as given; false when the device has no settable volume or the write fails.
    virtual bool setVolume(DeviceID device, Direction direction, float level) = 0;
};

} // namespace velto
