#include "platform/linux/audio/PulseAudioDevices.h"

#include "VeltoMacKit/actions/AudioMutes.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/SurfaceFakes.h"
#include "tests/support/TestProcess.h"

#include <csignal>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Direction = AudioDevices::Direction;

class PulseAudioDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.isRunning()) FAIL() << server_.failure();
        devices_ = std::make_shared<PulseAudioDevices>(
            PulseAudioDevices::Options{server_.server(), std::chrono::milliseconds(2000)});
    }

    std::string pactl(const std::string& arguments) { return server_.pactl(arguments); }

    test::PrivatePulseAudio server_;
    std::shared_ptr<PulseAudioDevices> devices_;
};

TEST_F(PulseAudioDevicesTest, DefaultDevicesIncludingNumberZero) {
    // The null source was loaded first: it is device 0, and still a device.
    EXPECT_EQ(devices_->defaultDevice(Direction::input), 0u);
    const auto sink = devices_->defaultDevice(Direction::output);
    ASSERT_TRUE(sink);
    EXPECT_NE(
        pactl("list short sinks").find(std::to_string(*sink) + "\t" + test::PrivatePulseAudio::kSinkName),
        std::string::npos);
    EXPECT_FALSE(devices_->mute(*sink + 100, Direction::output));
    EXPECT_FALSE(devices_->volume(*sink + 100, Direction::output));
    EXPECT_FALSE(devices_->isVolumeSettable(*sink + 100, Direction::output));
}

TEST_F(PulseAudioDevicesTest, MuteAndVolumeReachTheServer) {
    for (const auto direction : {Direction::input, Direction::output}) {
        const auto device = devices_->defaultDevice(direction);
        ASSERT_TRUE(device);
        const std::string kind = direction == Direction::input ? "source" : "sink";
        const std::string name = direction == Direction::input ? test::PrivatePulseAudio::kSourceName
                                                               : test::PrivatePulseAudio::kSinkName;

        EXPECT_TRUE(devices_->isMuteSettable(*device, direction));
        ASSERT_TRUE(devices_->setMute(*device, direction, true));
        EXPECT_EQ(pactl("get-" + kind + "-mute " + name), "Mute: yes\n");
        EXPECT_EQ(devices_->mute(*device, direction), true);
        ASSERT_TRUE(devices_->setMute(*device, direction, false));
        EXPECT_EQ(devices_->mute(*device, direction), false);

        ASSERT_TRUE(devices_->setVolume(*device, direction, 0.25f));
        EXPECT_NE(pactl("get-" + kind + "-volume " + name).find("25%"), std::string::npos);
        EXPECT_NEAR(*devices_->volume(*device, direction), 0.25f, 0.001f);
        // A silent device comes back up on every channel.
        ASSERT_TRUE(devices_->setVolume(*device, direction, 0.0f));
        ASSERT_TRUE(devices_->setVolume(*device, direction, 0.5f));
        EXPECT_NEAR(*devices_->volume(*device, direction), 0.5f, 0.001f);
        const std::string both = pactl("get-" + kind + "-volume " + name);
        EXPECT_NE(both.find("50%"), both.rfind("50%")) << both;
    }
}

TEST_F(PulseAudioDevicesTest, MutesToggleTheDefaultDevices) {
    AudioInputMute mic(devices_);
    SystemOutputMute output(devices_);
    EXPECT_EQ(mic.toggle(), MuteState::muted);
    EXPECT_TRUE(mic.muteState());
    EXPECT_EQ(pactl(std::string("get-source-mute ") + test::PrivatePulseAudio::kSourceName), "Mute: yes\n");
    EXPECT_EQ(mic.toggle(), MuteState::live);
    EXPECT_EQ(output.toggle(), MuteState::muted);
    EXPECT_EQ(pactl(std::string("get-sink-mute ") + test::PrivatePulseAudio::kSinkName), "Mute: yes\n");
    EXPECT_EQ(output.toggle(), MuteState::live);

    mic.setGain(0.4f);
    EXPECT_NEAR(mic.gain().level, 0.4f, 0.001f);
    EXPECT_TRUE(mic.gain().settable);
}

TEST_F(PulseAudioDevicesTest, StoppedServerIsUnavailableAndAComebackIsSeen) {
    AudioInputMute mic(devices_);
    SystemOutputMute output(devices_);
    ASSERT_TRUE(devices_->defaultDevice(Direction::output));
    server_.stop();
    EXPECT_FALSE(devices_->defaultDevice(Direction::output));
    EXPECT_EQ(mic.toggle(), MuteState::unavailable);
    EXPECT_EQ(output.toggle(), MuteState::unavailable);
    EXPECT_FALSE(mic.muteState());
    EXPECT_EQ(mic.gain(), AudioInputMute::Gain{});

    ASSERT_TRUE(server_.start()) << server_.failure();
    EXPECT_EQ(output.toggle(), MuteState::muted);
}

TEST_F(PulseAudioDevicesTest, ServerThatStopsAnsweringDoesNotHoldTheCaller) {
    auto devices = std::make_shared<PulseAudioDevices>(
        PulseAudioDevices::Options{server_.server(), std::chrono::milliseconds(200)});
    ASSERT_TRUE(devices->defaultDevice(Direction::output));
    ::kill(server_.pid(), SIGSTOP);
    const auto device = devices->defaultDevice(Direction::output);
    ::kill(server_.pid(), SIGCONT);
    EXPECT_FALSE(device);
    EXPECT_TRUE(devices->defaultDevice(Direction::output));
}

// Recording clients of the private server: one from the microphone, one from the output's monitor.
TEST_F(PulseAudioDevicesTest, WhoRecordsFromAMicrophone) {
    auto processes = std::make_shared<test::FakeProcessApplications>();
    PulseAudioDevices devices({server_.server(), std::chrono::milliseconds(2000), processes});
    EXPECT_TRUE(devices.capturingApplications().empty());

    const std::string parecord = test::findProgram("parecord");
    ASSERT_FALSE(parecord.empty());
    test::ScopedTemporaryDirectory dir;
    const auto record = [&](const std::string& device) {
        return test::startProcess({parecord, "--server=" + server_.server(), "--device=" + device, "--raw",
                                   (dir.path() / (device + ".raw")).string()},
                                  (dir.path() / "log").string());
    };
    pid_t microphone = record(test::PrivatePulseAudio::kSourceName);
    pid_t monitor = record(std::string(test::PrivatePulseAudio::kSinkName) + ".monitor");
    ASSERT_GT(microphone, 0);
    ASSERT_GT(monitor, 0);
    processes->apps[microphone] = "org.example.Recorder";
    processes->apps[monitor] = "org.example.Mirror";
    // Both streams exist, only one reads a microphone.
    ASSERT_TRUE(test::waitUntil([&] {
        const std::string outputs = pactl("list short source-outputs");
        return std::count(outputs.begin(), outputs.end(), '\n') == 2;
    }));
    EXPECT_EQ(devices.capturingApplications(), std::vector<std::string>{"org.example.Recorder"});
    processes->apps.clear();
    EXPECT_EQ(devices.capturingApplications(), std::vector<std::string>{""}) << "a recording of no known app";

    test::stopProcess(microphone);
    EXPECT_TRUE(test::waitUntil([&] { return devices.capturingApplications().empty(); }));
    test::stopProcess(monitor);
}

} // namespace
} // namespace velto
