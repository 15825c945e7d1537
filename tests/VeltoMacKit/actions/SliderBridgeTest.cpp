#include "VeltoMacKit/actions/SliderBridge.h"

#include "tests/support/FakeAudioDevices.h"
#include "tests/support/FakeSliderTargets.h"
#include "tests/support/VirtualTime.h"

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace velto {
namespace {

using Direction = AudioDevices::Direction;
using Kind = SliderSetMessage::Kind;
using Entry = SliderStateMessage::Entry;

constexpr const char* kGnomeMusic = "org.mpris.MediaPlayer2.GnomeMusic";
constexpr const char* kSpotify = "org.mpris.MediaPlayer2.spotify";

class SliderBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        audio_->add(Direction::output, 0, {.mute = false, .volume = 0.5f});
        audio_->add(Direction::input, 0, {.volume = 0.5f});
        brightness_->level = 0.5f;
    }

    std::vector<Entry> state(std::vector<std::optional<Kind>> kinds) {
        auto probe = test::spawnProbe(io_, bridge_->state(std::move(kinds)));
        runUntilIdle();
        EXPECT_TRUE(probe->succeeded());
        return probe->value.value_or(std::vector<Entry>{});
    }
    // A write held by the fake player keeps the context busy: run what is ready, never wait.
    void runUntilIdle() {
        io_.restart();
        io_.poll();
    }

    boost::asio::io_context io_;
    std::shared_ptr<test::FakeAudioDevices> audio_ = std::make_shared<test::FakeAudioDevices>();
    std::shared_ptr<AudioInputMute> microphone_ = std::make_shared<AudioInputMute>(audio_);
    std::shared_ptr<test::FakeDisplayBrightness> brightness_ =
        std::make_shared<test::FakeDisplayBrightness>();
    std::shared_ptr<test::FakeMusicPlayers> players_ = std::make_shared<test::FakeMusicPlayers>();
    std::shared_ptr<SliderBridge> bridge_ =
        SliderBridge::make(io_.get_executor(), {audio_, microphone_, brightness_, players_});
};

TEST_F(SliderBridgeTest, ValuesAreClampedForEveryKind) {
    players_->running = {kSpotify};
    for (const auto& [sent, written] :
         {std::pair{-0.2f, 0.0f}, std::pair{1.7f, 1.0f}, std::pair{0.25f, 0.25f}}) {
        for (const auto kind : SliderSetMessage::allKinds)
            bridge_->set(kind, sent);
        runUntilIdle();
        EXPECT_EQ(audio_->at(Direction::output, 0).volume, written) << sent;
        EXPECT_EQ(audio_->at(Direction::input, 0).volume, written) << sent;
        EXPECT_EQ(brightness_->level, written) << sent;
        EXPECT_EQ(players_->writes().back(), std::pair(std::string(kSpotify), double(written))) << sent;
    }
}

TEST_F(SliderBridgeTest, ValuesThatAreNotNumbersAreDropped) {
    players_->running = {kSpotify};
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()})
        for (const auto kind : SliderSetMessage::allKinds)
            bridge_->set(kind, bad);
    runUntilIdle();
    EXPECT_EQ(audio_->at(Direction::output, 0).volumeWrites, 0);
    EXPECT_EQ(audio_->at(Direction::input, 0).volumeWrites, 0);
    EXPECT_TRUE(brightness_->writes.empty());
    EXPECT_TRUE(players_->writes().empty());
    EXPECT_FALSE(bridge_->isWritingMusicVolume());
}

TEST_F(SliderBridgeTest, MusicVolumeIsSentInWholePercentTruncated) {
    const std::pair<float, double> cases[] = {
        {0.5f, 0.5}, {1.0f, 1.0}, {0.999f, 0.99}, {0.296f, 0.29}, {0.0f, 0.0}};
    for (const auto& [value, sent] : cases)
        EXPECT_DOUBLE_EQ(SliderBridge::musicVolumeToSend(value), sent) << value;
}

TEST_F(SliderBridgeTest, MovesDuringAWriteAreCoalescedIntoTheLatest) {
    players_->running = {kSpotify};
    players_->holdWrites = true;
    bridge_->set(Kind::musicVolume, 0.1f);
    runUntilIdle();
    ASSERT_EQ(players_->writes().size(), 1u);
    for (int i = 1; i <= 10; ++i)
        bridge_->set(Kind::musicVolume, 0.1f + 0.05f * float(i));
    runUntilIdle();
    EXPECT_EQ(players_->writes().size(), 1u);
    EXPECT_EQ(bridge_->pendingMusicVolume(), 0.6f);

    players_->release();
    runUntilIdle();
    players_->release();
    runUntilIdle();
    const auto writes = players_->writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_DOUBLE_EQ(writes[1].second, 0.6);
    EXPECT_FALSE(bridge_->isWritingMusicVolume());

    // A value stored after the writer ended starts a new one.
    bridge_->set(Kind::musicVolume, 0.3f);
    runUntilIdle();
    players_->release();
    runUntilIdle();
    EXPECT_EQ(players_->writes().size(), 3u);
}

TEST_F(SliderBridgeTest, WithoutAPlayerNothingIsSentAndTheColumnIsUnsettable) {
    bridge_->set(Kind::musicVolume, 0.4f);
    runUntilIdle();
    EXPECT_TRUE(players_->writes().empty());
    EXPECT_FALSE(bridge_->isWritingMusicVolume());
    EXPECT_EQ(state({Kind::musicVolume}), (std::vector<Entry>{{3, 0, false}}));
}

TEST_F(SliderBridgeTest, PlayersAreTriedInTheirOrder) {
    struct Case {
        std::vector<std::string> running;
        std::optional<SliderBridge::MusicPlayer> player;
    };
    const Case cases[] = {
        {{kSpotify, kGnomeMusic}, SliderBridge::MusicPlayer{"Music", kGnomeMusic}},
        {{kSpotify, "org.mpris.MediaPlayer2.rhythmbox"},
         SliderBridge::MusicPlayer{"Music", "org.mpris.MediaPlayer2.rhythmbox"}},
        {{"org.mpris.MediaPlayer2.spotify.instance4711"},
         SliderBridge::MusicPlayer{"Spotify", "org.mpris.MediaPlayer2.spotify.instance4711"}},
        {{"org.mpris.MediaPlayer2.spotifyd", "org.mpris.MediaPlayer2.vlc"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        players_->running = c.running;
        EXPECT_EQ(bridge_->musicPlayer(), c.player) << ::testing::PrintToString(c.running);
    }
}

TEST_F(SliderBridgeTest, StateOfEachColumn) {
    players_->running = {kSpotify};
    players_->volumes[kSpotify] = 1.4;
    EXPECT_EQ(state({std::nullopt, Kind::volume, Kind::brightness, Kind::micGain, Kind::musicVolume}),
              (std::vector<Entry>{
                  {255, 0, false}, {0, 0.5f, true}, {1, 0.5f, true}, {2, 0.5f, true}, {3, 1, true}}));

    // Unreadable targets answer 0, not settable.
    players_->volumes.clear();
    brightness_->level.reset();
    audio_->defaultOutput.reset();
    audio_->defaultInput.reset();
    EXPECT_EQ(state({Kind::volume, Kind::brightness, Kind::micGain, Kind::musicVolume}),
              (std::vector<Entry>{{0, 0, false}, {1, 0, false}, {2, 0, false}, {3, 0, false}}));
    bridge_->set(Kind::brightness, 0.8f);
    EXPECT_FALSE(brightness_->level);
}

TEST_F(SliderBridgeTest, MicrophoneMutedByVolumeShowsTheLevelItComesBackTo) {
    audio_->add(Direction::input, 0, {.volume = 0.6f});
    ASSERT_EQ(microphone_->toggle(), MuteState::muted);
    EXPECT_EQ(state({Kind::micGain}), (std::vector<Entry>{{2, 0.6f, true}}));
    // The gain slider moves the level that comes back, not the muted device.
    bridge_->set(Kind::micGain, 0.3f);
    EXPECT_EQ(audio_->at(Direction::input, 0).volume, 0.0f);
    EXPECT_EQ(state({Kind::micGain}), (std::vector<Entry>{{2, 0.3f, true}}));
}

} // namespace
} // namespace velto
