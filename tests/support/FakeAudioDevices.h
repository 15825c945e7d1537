#pragma once

#include "VeltoMacKit/actions/AudioDevices.h"

#include <map>
#include <utility>

namespace velto::test {

// Audio devices in memory. A device lacks a mute switch or a volume when that field is unset.
class FakeAudioDevices final : public AudioDevices {
public:
    struct Device {
        std::optional<bool> mute;
        bool muteSettable = true;
        std::optional<float> volume;
        bool volumeSettable = true;
        bool writesFail = false;
        int muteWrites = 0;
        int volumeWrites = 0;
    };

    std::map<std::pair<Direction, DeviceID>, Device> devices;
    std::optional<DeviceID> defaultInput;
    std::optional<DeviceID> defaultOutput;

    Device& add(Direction direction, DeviceID id, Device device) {
        (direction == Direction::input ? defaultInput : defaultOutput) = id;
        return devices[{direction, id}] = device;
    }
    Device& at(Direction direction, DeviceID id) { return devices.at({direction, id}); }

    std::optional<DeviceID> defaultDevice(Direction direction) override {
        return direction == Direction::input ? defaultInput : defaultOutput;
    }
    std::optional<bool> mute(DeviceID id, Direction direction) override {
        const auto* d = find(direction, id);
        return d ? d->mute : std::nullopt;
    }
    bool isMuteSettable(DeviceID id, Direction direction) override {
        const auto* d = find(direction, id);
        return d && d->mute && d->muteSettable;
    }
    bool setMute(DeviceID id, Direction direction, bool muted) override {
        auto* d = find(direction, id);
        if (!d || !d->mute || !d->muteSettable || d->writesFail) return false;
        d->mute = muted;
        ++d->muteWrites;
        return true;
    }
    std::optional<float> volume(DeviceID id, Direction direction) override {
        const auto* d = find(direction, id);
        return d ? d->volume : std::nullopt;
    }
    bool isVolumeSettable(DeviceID id, Direction direction) override {
        const auto* d = find(direction, id);
        return d && d->volume && d->volumeSettable;
    }
    bool setVolume(DeviceID id, Direction direction, float level) override {
        auto* d = find(direction, id);
        if (!d || !d->volume || !d->volumeSettable || d->writesFail) return false;
        d->volume = level;
        ++d->volumeWrites;
        return true;
    }

private:
    Device* find(Direction direction, DeviceID id) {
        const auto found = devices.find({direction, id});
        return found == devices.end() ? nullptr : &found->second;
    }
};

} // namespace velto::test
