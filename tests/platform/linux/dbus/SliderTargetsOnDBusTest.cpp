/*
 * Drives slider and deck-key requests end to end against fake services on a private bus. Music
 * volume is read and written as a player's Volume property; brightness is read from files in a
 * temporary folder and written by a SetBrightness call that changes those files. The fakes answer
 * on their own event-loop threads and record what they were asked under a mutex, while the
 * bridge's state queries advance only as the test polls its io_context. A fake connects in its
 * constructor, so the bus must be running before one is made.
 */
#include "VeltoMacKit/actions/SliderBridge.h"
#include "platform/linux/dbus/LogindBacklight.h"
#include "platform/linux/dbus/MprisMusicPlayers.h"
#include "tests/support/FakeAudioDevices.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/VirtualTime.h"

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

namespace velto {
namespace {

// A media player on the bus: its Player interface's Volume property, with every write recorded.
class FakeMprisPlayer {
public:
    FakeMprisPlayer(const std::string& busAddress, const std::string& busName, double volume)
        : connection_(sdbus::createSessionBusConnectionWithAddress(busAddress))
        , volume_(volume) {
        connection_->requestName(busName);
        object_ = sdbus::createObject(*connection_, "/org/mpris/MediaPlayer2");
        object_->registerProperty("Volume")
            .onInterface("org.mpris.MediaPlayer2.Player")
            .withGetter([this] {
                // The getter and setter run on the event-loop thread while the test thread reads
                // the records, so both sides take the lock.
                std::lock_guard lock(mutex_);
                return volume_;
            })
            .withSetter([this](const double& v) {
                std::lock_guard lock(mutex_);
                volume_ = v;
                writes_.push_back(v);
            });
        // The handler captures the pointer by value; it points to a string literal, so it stays
        // valid after the loop ends.
        for (const char* method : {"PlayPause", "Next", "Previous"})
            object_->registerMethod(method)
                .onInterface("org.mpris.MediaPlayer2.Player")
                .implementedAs([this, method] {
                    std::lock_guard lock(mutex_);
                    calls_.push_back(method);
                });
        object_->finishRegistration();
        // The loop starts last, so that calls are served only once the volume and methods are
        // registered.
        connection_->enterEventLoopAsync();
    }
    ~FakeMprisPlayer() {
        // Leaving the loop first means no handler is running when the object goes. The mutex and
        // records are declared after the object and so would be destroyed before it; a loop still
        // running could touch them.
        connection_->leaveEventLoop();
        object_.reset();
    }
    std::vector<double> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // The transport methods called, in order.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Declared before the object, which is created on it and has to go first.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    mutable std::mutex mutex_;
    double volume_;
    std::vector<double> writes_;
    std::vector<std::string> calls_;
};

// logind's session object as far as the backlight goes: SetBrightness writes the sysfs file, as logind does.
class FakeLogind {
public:
    FakeLogind(const std::string& busAddress, std::filesystem::path backlights)
        : connection_(sdbus::createSessionBusConnectionWithAddress(busAddress))
        , backlights_(std::move(backlights)) {
        connection_->requestName("org.freedesktop.login1");
        object_ = sdbus::createObject(*connection_, "/org/freedesktop/login1/session/auto");
        object_->registerMethod("SetBrightness")
            .onInterface("org.freedesktop.login1.Session")
            .implementedAs(
                [this](const std::string& subsystem, const std::string& name, const uint32_t& value) {
                    // The call is recorded even when the file cannot be opened, so the records
                    // show what was asked, not what was stored.
                    std::lock_guard lock(mutex_);
                    calls_.push_back(subsystem + " " + name + " " + std::to_string(value));
                    // The stream is a temporary, closed at the end of this statement and so before
                    // the caller gets its reply: a read that follows the call finds the new level.
                    std::ofstream(backlights_ / name / "brightness") << value << "\n";
                });
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    ~FakeLogind() {
        connection_->leaveEventLoop();
        object_.reset();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::filesystem::path backlights_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A backlight as the kernel shows it; no type file for an empty type.
void addBacklight(const std::filesystem::path& folder, const std::string& name, int brightness, int maximum,
                  const std::string& type = "raw") {
    std::filesystem::create_directories(folder / name);
    std::ofstream(folder / name / "brightness") << brightness << "\n";
    std::ofstream(folder / name / "max_brightness") << maximum << "\n";
    if (!type.empty()) std::ofstream(folder / name / "type") << type << "\n";
}

// Empties the folder but keeps the folder itself, as its path was handed out when the fixture was
// set up.
void removeBacklights(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        std::filesystem::remove_all(entry.path());
}

class SliderTargetsOnDBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // null bridge.
        ASSERT_TRUE(bus_.isRunning()) << bus_.failure();
        players_ = std::make_shared<MprisMusicPlayers>(MprisMusicPlayers::Options{bus_.address()});
        backlight_ = std::make_shared<LogindBacklight>(
            LogindBacklight::Options{sysfs_.path(), bus_.address(), std::chrono::milliseconds(1000)});
        bridge_ = SliderBridge::make(
            io_.get_executor(), {audio_, std::make_shared<AudioInputMute>(audio_), backlight_, players_});
    }

    // Runs the context until `done` holds; the bus answers on its own thread.
    template <typename Done> bool runUntil(Done done) {
        // An io_context that runs out of work counts as stopped, and poll() would then run
        // nothing, hence the restart before each one. The condition is checked on the polling
        // thread, between handlers.
        return test::waitUntil([&] {
            io_.restart();
            io_.poll();
            return done();
        });
    }
    // Asks for a single kind, so its entry is the first of the answer. Without an answer the
    // result is a default entry, which lets the caller's own comparison fail instead of reading an
    // empty value.
    SliderStateMessage::Entry stateOf(SliderSetMessage::Kind kind) {
        auto probe = test::spawnProbe(io_, bridge_->state({kind}));
        EXPECT_TRUE(runUntil([&] { return probe->finished; }));
        return probe->value ? probe->value->at(0) : SliderStateMessage::Entry{};
    }

    // Members are destroyed in reverse order: the bridge, backlight and players go before the
    // io_context, the folder and the bus that they use.
    test::PrivateDBus bus_;
    test::ScopedTemporaryDirectory sysfs_;
    boost::asio::io_context io_;
    std::shared_ptr<test::FakeAudioDevices> audio_ = std::make_shared<test::FakeAudioDevices>();
    std::shared_ptr<MprisMusicPlayers> players_;
    std::shared_ptr<LogindBacklight> backlight_;
    std::shared_ptr<SliderBridge> bridge_;
};

TEST_F(SliderTargetsOnDBusTest, MusicVolumeOfTheRunningPlayer) {
    EXPECT_EQ(stateOf(SliderSetMessage::Kind::musicVolume), (SliderStateMessage::Entry{3, 0, false}));

    FakeMprisPlayer spotify(bus_.address(), "org.mpris.MediaPlayer2.spotify", 0.42);
    EXPECT_EQ(players_->runningPlayers(), std::vector<std::string>{"org.mpris.MediaPlayer2.spotify"});
    const auto entry = stateOf(SliderSetMessage::Kind::musicVolume);
    EXPECT_EQ(entry.kind, 3);
    // The player holds a double and the entry a float, so the comparison allows for the narrowing.
    EXPECT_FLOAT_EQ(entry.value, 0.42f);
    EXPECT_TRUE(entry.settable);

    // With the desktop's own player running too, it is the one moved.
    FakeMprisPlayer music(bus_.address(), "org.mpris.MediaPlayer2.rhythmbox.instance77", 1.0);
    bridge_->set(SliderSetMessage::Kind::musicVolume, 0.296f);
    // The fake may have recorded the write before the bridge has heard that it is done, so both
    // are waited for.
    ASSERT_TRUE(runUntil([&] { return !music.writes().empty() && !bridge_->isWritingMusicVolume(); }));
    // The level goes out in whole hundredths, cut off rather than rounded: 0.296 gives 29
    // hundredths, where rounding would give 0.30. The comparison is exact, so the value sent has
    // to be the double 0.29, not a widened float.
    EXPECT_EQ(music.writes(), std::vector<double>{0.29});
    EXPECT_TRUE(spotify.writes().empty());
}

TEST_F(SliderTargetsOnDBusTest, PlayerThatCannotAnswerIsUnreadable) {
    // The name is taken, but nothing answers for a player's object.
    auto squatter = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    // This connection never enters an event loop, so a call to it gets no reply at all, not even
    // an error.
    squatter->requestName("org.mpris.MediaPlayer2.spotify");
    EXPECT_EQ(stateOf(SliderSetMessage::Kind::musicVolume), (SliderStateMessage::Entry{3, 0, false}));
    bridge_->set(SliderSetMessage::Kind::musicVolume, 0.5f);
    // A write that fails must still clear the writing state.
    EXPECT_TRUE(runUntil([&] { return !bridge_->isWritingMusicVolume(); }));
}

TEST_F(SliderTargetsOnDBusTest, BrightnessReadFromSysfsAndWrittenThroughLogind) {
    // No backlight: nothing to read or set.
    EXPECT_EQ(stateOf(SliderSetMessage::Kind::brightness), (SliderStateMessage::Entry{1, 0, false}));

    addBacklight(sysfs_.path(), "acpi_video0", 5, 10, "firmware");
    FakeLogind logind(bus_.address(), sysfs_.path());
    EXPECT_EQ(stateOf(SliderSetMessage::Kind::brightness), (SliderStateMessage::Entry{1, 0.5f, true}));
    // 0.26 of 10 is 2.6, rounded to 3. The next level, 7.0, is beyond the range and is held to the
    // maximum, 10.
    bridge_->set(SliderSetMessage::Kind::brightness, 0.26f);
    bridge_->set(SliderSetMessage::Kind::brightness, 7.0f);
    // Checked without polling in between: both calls have reached the fake by the time set()
    // returns.
    EXPECT_EQ(logind.calls(),
              (std::vector<std::string>{"backlight acpi_video0 3", "backlight acpi_video0 10"}));
    // The fake wrote 10 to the brightness file, so the level read back is 10 / 10.
    EXPECT_EQ(stateOf(SliderSetMessage::Kind::brightness), (SliderStateMessage::Entry{1, 1.0f, true}));
}

TEST_F(SliderTargetsOnDBusTest, BacklightIsChosenByItsKindAsDesktopsDo) {
    FakeLogind logind(bus_.address(), sysfs_.path());
    struct Backlight {
        std::string name;
        std::string type;
        int brightness;
        int maximum;
    };
    struct Case {
        const char* what;
        std::vector<Backlight> backlights;
        std::string chosen;
        float level;
    };
    // The order expected is firmware, platform, raw, then a missing type, with names deciding
    // within a type. In each case the two backlights have different levels, so a wrong choice
    // shows in the reading too: 5 / 10 is 0.5 where 300 / 1200 is 0.25. A maximum of 0 makes a
    // backlight unreadable, whatever its type.
    const Case cases[] = {
        {"firmware before raw",
         {{"intel_backlight", "raw", 300, 1200}, {"acpi_video0", "firmware", 5, 10}},
         "acpi_video0",
         0.5f},
        {"platform before raw whatever the names",
         {{"intel_backlight", "raw", 300, 1200}, {"thinkpad_screen", "platform", 3, 15}},
         "thinkpad_screen",
         0.2f},
        {"firmware before platform",
         {{"dell_backlight", "platform", 3, 15}, {"acpi_video1", "firmware", 2, 8}},
         "acpi_video1",
         0.25f},
        {"by name within a kind",
         {{"amdgpu_bl1", "raw", 10, 255}, {"amdgpu_bl0", "raw", 51, 255}},
         "amdgpu_bl0",
         0.2f},
        {"one that cannot be read is passed over",
         {{"acpi_video0", "firmware", 5, 0}, {"intel_backlight", "raw", 600, 1200}},
         "intel_backlight",
         0.5f},
        {"one of no known kind comes last",
         {{"backlight0", "", 1, 2}, {"intel_backlight", "raw", 300, 1200}},
         "intel_backlight",
         0.25f},
    };
    for (const auto& c : cases) {
        // The same backlight object serves all the cases, so it has to look at the folder afresh
        // rather than keep an earlier choice.
        removeBacklights(sysfs_.path());
        for (const auto& b : c.backlights)
            addBacklight(sysfs_.path(), b.name, b.brightness, b.maximum, b.type);
        EXPECT_EQ(stateOf(SliderSetMessage::Kind::brightness), (SliderStateMessage::Entry{1, c.level, true}))
            << c.what;
        bridge_->set(SliderSetMessage::Kind::brightness, 1.0f);
        ASSERT_FALSE(logind.calls().empty()) << c.what;
        // Calls pile up over the cases, so the last one is looked at. Searching backwards from
        // position 0 can match only at the start, and the trailing space keeps a longer name from
        // passing.
        EXPECT_EQ(logind.calls().back().rfind("backlight " + c.chosen + " ", 0), 0u)
            << c.what << ": " << logind.calls().back();
    }
}

TEST_F(SliderTargetsOnDBusTest, SliderBottomIsTheDimmestVisibleLevelNeverOff) {
    FakeLogind logind(bus_.address(), sysfs_.path());
    struct Case {
        int maximum;
        float level;
        int written;
    };
    // The lowest level written is a hundredth of the maximum and at least 1: 1200 gives 12, while
    // 50 gives 1. The floor also lifts small levels, as 0.004 of 1200 is 4.8 and becomes 12.
    // Levels outside 0 to 1 are held to that floor or to the maximum.
    const Case cases[] = {
        {10, 0.0f, 1},     {10, -3.0f, 1},     {10, 0.26f, 3},     {1200, 0.0f, 12}, {1200, 0.004f, 12},
        {1200, 0.5f, 600}, {1200, 7.0f, 1200}, {96000, 0.0f, 960}, {50, 0.0f, 1},    {1, 0.0f, 1},
    };
    for (const auto& c : cases) {
        removeBacklights(sysfs_.path());
        addBacklight(sysfs_.path(), "intel_backlight", c.maximum, c.maximum);
        bridge_->set(SliderSetMessage::Kind::brightness, c.level);
        ASSERT_FALSE(logind.calls().empty());
        EXPECT_EQ(logind.calls().back(), "backlight intel_backlight " + std::to_string(c.written))
            << "maximum " << c.maximum << ", level " << c.level;
    }
}

TEST_F(SliderTargetsOnDBusTest, BrightnessWithoutLogindStaysAsItIs) {
    addBacklight(sysfs_.path(), "intel_backlight", 600, 1200);
    // Nobody owns logind's name here, so the call fails. The file is not written directly instead,
    // and the level stays 600 / 1200.
    bridge_->set(SliderSetMessage::Kind::brightness, 0.1f);
    EXPECT_EQ(stateOf(SliderSetMessage::Kind::brightness), (SliderStateMessage::Entry{1, 0.5f, true}));
}

// A deck key of a player's catalogue app tells that player, by its name, whatever else plays.
TEST_F(SliderTargetsOnDBusTest, APlayerIsToldByItsName) {
    // Blocks until the callback comes, without polling the io_context, so the answer cannot depend
    // on it. The promise is a local captured by reference and takes one value only: the callback
    // has to run exactly once, or the test hangs or throws.
    const auto press = [&](const std::string& player, DeckMediaKey key) {
        std::promise<bool> taken;
        players_->press(player, key, [&](bool t) { taken.set_value(t); });
        return taken.get_future().get();
    };
    EXPECT_FALSE(press("spotify", DeckMediaKey::playPause)) << "not running";
    // This name begins with the wanted one, so matching by prefix could tell the wrong player.
    FakeMprisPlayer other(bus_.address(), "org.mpris.MediaPlayer2.spotifyd", 1.0);
    FakeMprisPlayer spotify(bus_.address(), "org.mpris.MediaPlayer2.spotify", 1.0);
    EXPECT_TRUE(press("spotify", DeckMediaKey::playPause));
    EXPECT_TRUE(press("spotify", DeckMediaKey::next));
    EXPECT_TRUE(press("spotify", DeckMediaKey::previous));
    EXPECT_FALSE(press("spotify", DeckMediaKey::mute)) << "no such method";
    EXPECT_EQ(spotify.calls(), (std::vector<std::string>{"PlayPause", "Next", "Previous"}));
    EXPECT_TRUE(other.calls().empty());

    // A name that nothing answers for.
    auto squatter = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    squatter->requestName("org.mpris.MediaPlayer2.vlc");
    // A call without a reply must still end in a callback, with false.
    EXPECT_FALSE(press("vlc", DeckMediaKey::next));
}

TEST(MprisMusicPlayersTest, WithoutABusNoPlayerRunsAndEveryCallAnswers) {
    // No socket exists at this path, so connecting fails. Each call below must run its callback
    // all the same, as a get() on a promise never set would wait forever.
    MprisMusicPlayers players({"unix:path=/nonexistent/velto-bus", std::chrono::milliseconds(200)});
    EXPECT_TRUE(players.runningPlayers().empty());
    std::promise<std::optional<double>> read;
    players.volume("org.mpris.MediaPlayer2.spotify", [&](std::optional<double> v) { read.set_value(v); });
    EXPECT_EQ(read.get_future().get(), std::nullopt);
    std::promise<void> written;
    players.setVolume("org.mpris.MediaPlayer2.spotify", 0.5, [&] { written.set_value(); });
    written.get_future().get();
    std::promise<bool> pressed;
    players.press("spotify", DeckMediaKey::next, [&](bool taken) { pressed.set_value(taken); });
    EXPECT_FALSE(pressed.get_future().get());
}

} // namespace
} // namespace velto
