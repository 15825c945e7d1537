/*
 * Checks muting of the microphone and of the system output against fake audio devices. Each test
 * adds a device with or without a mute switch and a volume, toggles, and then reads the device
 * back; the device added last is the one acted on. The microphone prefers a settable switch and
 * otherwise drops the volume to zero, keeping the old level by device number for the next toggle.
 * The output has only the switch and reports itself unavailable without one.
 */
#include "VeltoMacKit/actions/AudioMutes.h"

#include "tests/support/FakeAudioDevices.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Direction = AudioDevices::Direction;
using Device = test::FakeAudioDevices::Device;

class AudioInputMuteTest : public ::testing::Test {
protected:
    // Must stay declared before mic_, which is built from it: members are initialised in the order
    // of their declaration. Both share the same fake, so a test can change devices after mic_
    // exists.
    std::shared_ptr<test::FakeAudioDevices> devices_ = std::make_shared<test::FakeAudioDevices>();
    AudioInputMute mic_{devices_};
};

TEST_F(AudioInputMuteTest, SettableSwitchTogglesWithoutTouchingTheVolume) {
    auto& d = devices_->add(Direction::input, 0, {.mute = false, .volume = 0.6f});
    EXPECT_EQ(mic_.toggle(), MuteState::muted);
    EXPECT_EQ(d.mute, true);
    EXPECT_TRUE(mic_.muteState());
    EXPECT_EQ(mic_.toggle(), MuteState::live);
    EXPECT_EQ(d.mute, false);
    EXPECT_FALSE(mic_.muteState());
    // Counts writes instead of comparing the level, so even a write that put 0.6 back would be
    // caught.
    EXPECT_EQ(d.volumeWrites, 0);
}

TEST_F(AudioInputMuteTest, WithoutASwitchTheVolumeMutesAndTheLevelComesBack) {
    // Device number 0 is a real device.
    auto& d = devices_->add(Direction::input, 0, {.volume = 0.6f});
    EXPECT_EQ(mic_.toggle(), MuteState::muted);
    EXPECT_EQ(d.volume, 0.0f);
    EXPECT_TRUE(mic_.muteState());
    // While muted the device itself is at 0, but the gain reported is the remembered 0.6, the
    // level that the next toggle brings back.
    EXPECT_EQ(mic_.gain(), (AudioInputMute::Gain{0.6f, true}));
    EXPECT_EQ(mic_.toggle(), MuteState::live);
    EXPECT_EQ(d.volume, 0.6f);
    EXPECT_EQ(mic_.rememberedLevel(0), 0.6f);
}

TEST_F(AudioInputMuteTest, SwitchThatCannotBeSetFallsBackToTheVolume) {
    auto& d = devices_->add(Direction::input, 3, {.mute = false, .muteSettable = false, .volume = 0.5f});
    EXPECT_EQ(mic_.toggle(), MuteState::muted);
    EXPECT_EQ(d.volume, 0.0f);
    // The switch still says live here, so the mute shows in the volume alone.
    EXPECT_EQ(d.mute, false);
}

TEST_F(AudioInputMuteTest, MutedByVolumeWithNothingRememberedComesBackAtThreeQuarters) {
    auto& d = devices_->add(Direction::input, 1, {.volume = 0.0f});
    // The state is judged from the device, not from earlier toggles: a volume found at zero counts
    // as muted, so the first toggle unmutes. With no level to restore it picks 0.75.
    EXPECT_EQ(mic_.toggle(), MuteState::live);
    EXPECT_EQ(d.volume, 0.75f);
}

TEST_F(AudioInputMuteTest, GainSetWhileMutedByVolumeIsWhatTheNextToggleRestores) {
    struct Case {
        float set;
        float restored;
    };
    // 0.3 comes back as set, 1.7 is clamped to 1.0, and 0 would leave the microphone silent after
    // unmuting, so 0.75 is used instead.
    for (const Case c : {Case{0.3f, 0.3f}, Case{0.0f, 0.75f}, Case{1.7f, 1.0f}}) {
        devices_->add(Direction::input, 1, {.volume = 0.6f});
        // A new object for each case, so that no level remembered in the case before can be
        // restored in this one.
        AudioInputMute mic(devices_);
        ASSERT_EQ(mic.toggle(), MuteState::muted);
        mic.setGain(c.set);
        // Setting the gain must not unmute: it replaces the remembered level and leaves the device
        // at zero.
        EXPECT_EQ(devices_->at(Direction::input, 1).volume, 0.0f) << c.set;
        EXPECT_EQ(mic.toggle(), MuteState::live);
        EXPECT_EQ(devices_->at(Direction::input, 1).volume, c.restored) << c.set;
    }
}

TEST_F(AudioInputMuteTest, GainIsClampedAndSetDirectlyWhenNothingIsRemembered) {
    struct Case {
        float start;
        float set;
        float written;
    };
    // The third case starts at zero like a muted device, but no toggle has stored a level, so 0.4
    // goes straight to the device.
    for (const Case c : {Case{0.5f, 1.7f, 1.0f}, Case{0.5f, -0.2f, 0.0f}, Case{0.0f, 0.4f, 0.4f}}) {
        auto& d = devices_->add(Direction::input, 2, {.volume = c.start});
        mic_.setGain(c.set);
        EXPECT_EQ(d.volume, c.written) << c.start << " " << c.set;
    }
}

TEST_F(AudioInputMuteTest, MutedThresholdIsOneThousandthInclusive) {
    devices_->add(Direction::input, 1, {.volume = 0.001f});
    EXPECT_TRUE(mic_.muteState());
    devices_->add(Direction::input, 1, {.volume = 0.0011f});
    EXPECT_FALSE(mic_.muteState());
}

TEST_F(AudioInputMuteTest, UnavailableDevices) {
    // No default device.
    EXPECT_FALSE(mic_.muteState());
    EXPECT_EQ(mic_.toggle(), MuteState::unavailable);
    EXPECT_EQ(mic_.gain(), AudioInputMute::Gain{});
    // Nothing to compare afterwards; the call only has to return without a device.
    mic_.setGain(0.5f);

    // Neither a mute switch nor a volume.
    devices_->add(Direction::input, 4, {});
    EXPECT_EQ(mic_.toggle(), MuteState::unavailable);
    EXPECT_EQ(mic_.gain(), AudioInputMute::Gain{});

    // A volume that cannot be written: the level is still remembered.
    devices_->add(Direction::input, 5, {.volume = 0.4f, .writesFail = true});
    EXPECT_EQ(mic_.toggle(), MuteState::unavailable);
    // The level is kept even though the write failed and the toggle reported no change of state.
    EXPECT_EQ(mic_.rememberedLevel(5), 0.4f);

    // A read-only volume reports itself as not settable.
    devices_->add(Direction::input, 6, {.volume = 0.4f, .volumeSettable = false});
    EXPECT_EQ(mic_.gain(), (AudioInputMute::Gain{0.4f, false}));
}

TEST(SystemOutputMuteTest, TogglesASettableSwitchOnly) {
    auto devices = std::make_shared<test::FakeAudioDevices>();
    SystemOutputMute output(devices);
    EXPECT_EQ(output.toggle(), MuteState::unavailable);
    EXPECT_FALSE(output.muteState());

    auto& speakers = devices->add(Direction::output, 0, {.mute = false, .volume = 0.5f});
    EXPECT_EQ(output.toggle(), MuteState::muted);
    EXPECT_TRUE(output.muteState());
    EXPECT_EQ(output.toggle(), MuteState::live);
    EXPECT_EQ(speakers.volumeWrites, 0);

    // A volume alone is not enough here, unlike for the microphone: the toggle must refuse and
    // leave 0.5 as it was.
    auto& fixed = devices->add(Direction::output, 7, {.volume = 0.5f});
    EXPECT_EQ(output.toggle(), MuteState::unavailable);
    EXPECT_EQ(fixed.volume, 0.5f);
    devices->add(Direction::output, 8, {.mute = false, .muteSettable = false});
    EXPECT_EQ(output.toggle(), MuteState::unavailable);
}

} // namespace
} // namespace velto
