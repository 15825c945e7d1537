#include "VeltoMacKit/actions/AudioMutes.h"

namespace velto {

float clampedToUnit(float value) {
    if (value <= 0) return 0;
    if (value > 1) return 1;
    return value;
}

AudioInputMute::AudioInputMute(std::shared_ptr<AudioDevices> devices)
    : devices_(std::move(devices)) {}

uint8_t AudioInputMute::muteProperty(DeviceID device) {
    const auto muted = devices_->mute(device, Direction::input);
    if (!muted) return MuteState::unavailable;
    return *muted ? MuteState::muted : MuteState::live;
}

bool AudioInputMute::setMuteProperty(bool muted, DeviceID device) {
    if (!devices_->isMuteSettable(device, Direction::input)) return false;
    return devices_->setMute(device, Direction::input, muted);
}

bool AudioInputMute::setVolume(float value, DeviceID device) {
    if (!devices_->isVolumeSettable(device, Direction::input)) return false;
    return devices_->setVolume(device, Direction::input, clampedToUnit(value));
}

bool AudioInputMute::muteState() {
    const auto device = devices_->defaultDevice(Direction::input);
    if (!device) return false;
    const uint8_t m = muteProperty(*device);
    if (m != MuteState::unavailable) return m == MuteState::muted;
    const auto volume = devices_->volume(*device, Direction::input);
    return volume && *volume <= kMutedVolume;
}

uint8_t AudioInputMute::toggle() {
    const auto device = devices_->defaultDevice(Direction::input);
    if (!device) return MuteState::unavailable;
    const uint8_t m = muteProperty(*device);
    if (m == MuteState::unavailable) return toggleByVolume(*device);
    const bool mute = m == MuteState::live;
    if (setMuteProperty(mute, *device)) return mute ? MuteState::muted : MuteState::live;
    // The switch exists but cannot be set.
    return toggleByVolume(*device);
}

uint8_t AudioInputMute::toggleByVolume(DeviceID device) {
    const auto volume = devices_->volume(device, Direction::input);
    if (!volume) return MuteState::unavailable;
    if (*volume > kMutedVolume) {
        rememberedLevels_[device] = *volume;
        return setVolume(0, device) ? MuteState::muted : MuteState::unavailable;
    }
    float level = kRestoredLevel;
    if (const auto found = rememberedLevels_.find(device); found != rememberedLevels_.end())
        level = found->second;
    if (!(level > kMutedVolume)) level = kRestoredLevel;
    return setVolume(level, device) ? MuteState::live : MuteState::unavailable;
}

AudioInputMute::Gain AudioInputMute::gain() {
    const auto device = devices_->defaultDevice(Direction::input);
    if (!device) return {};
    const auto volume = devices_->volume(*device, Direction::input);
    if (!volume) return {};
    const bool settable = devices_->isVolumeSettable(*device, Direction::input);
    if (*volume <= kMutedVolume && muteProperty(*device) == MuteState::unavailable) {
        const auto remembered = rememberedLevel(*device);
        if (remembered && *remembered > kMutedVolume) return {*remembered, settable};
    }
    return {*volume, settable};
}

void AudioInputMute::setGain(float value) {
    const auto device = devices_->defaultDevice(Direction::input);
    if (!device) return;
    const auto volume = devices_->volume(*device, Direction::input);
    if (!volume) return;
    const float target = clampedToUnit(value);
    if (*volume <= kMutedVolume && muteProperty(*device) == MuteState::unavailable) {
        if (const auto found = rememberedLevels_.find(*device); found != rememberedLevels_.end()) {
            found->second = target;
            return;
        }
    }
    setVolume(target, *device);
}

std::optional<float> AudioInputMute::rememberedLevel(DeviceID device) const {
    const auto found = rememberedLevels_.find(device);
    if (found == rememberedLevels_.end()) return std::nullopt;
    return found->second;
}

SystemOutputMute::SystemOutputMute(std::shared_ptr<AudioDevices> devices)
    : devices_(std::move(devices)) {}

bool SystemOutputMute::muteState() {
    const auto device = devices_->defaultDevice(AudioDevices::Direction::output);
    if (!device) return false;
    return devices_->mute(*device, AudioDevices::Direction::output).value_or(false);
}

uint8_t SystemOutputMute::toggle() {
    const auto device = devices_->defaultDevice(AudioDevices::Direction::output);
    if (!device) return MuteState::unavailable;
    if (!devices_->mute(*device, AudioDevices::Direction::output) ||
        !devices_->isMuteSettable(*device, AudioDevices::Direction::output))
        return MuteState::unavailable;
    const bool mute = !muteState();
    if (!devices_->setMute(*device, AudioDevices::Direction::output, mute)) return MuteState::unavailable;
    return mute ? MuteState::muted : MuteState::live;
}

} // namespace velto
