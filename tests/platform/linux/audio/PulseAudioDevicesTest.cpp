#include "platform/linux/audio/PulseAudioDevices.h"

#include "VeltoMacKit/actions/AudioMutes.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/SurfaceFakes.h"
#include "tests/support/TestProcess.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace velto {
namespace {

using Direction = AudioDevices::Direction;

class PulseAudioDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.isRunning()) FAIL() << server_.failure();
        devices_ = std::make_shared<PulseAudioDevices>(
            PulseAudioDevices::Options{server_.server(), std::chrono::milliseconds(2000)});
        ASSERT_TRUE(test::waitUntil([&] { return devices_->isReady(); }));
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
    ASSERT_TRUE(test::waitUntil([&] { return !devices_->defaultDevice(Direction::output); }));
    EXPECT_EQ(mic.toggle(), MuteState::unavailable);
    EXPECT_EQ(output.toggle(), MuteState::unavailable);
    EXPECT_FALSE(mic.muteState());
    EXPECT_EQ(mic.gain(), AudioInputMute::Gain{});

    // The new server's socket brings the connection back without waiting out the retry.
    ASSERT_TRUE(server_.start()) << server_.failure();
    ASSERT_TRUE(test::waitUntil([&] { return devices_->isReady(); }));
    EXPECT_EQ(output.toggle(), MuteState::muted);
    EXPECT_EQ(pactl(std::string("get-sink-mute ") + test::PrivatePulseAudio::kSinkName), "Mute: yes\n");
}

TEST_F(PulseAudioDevicesTest, ServerThatStopsAnsweringNeverHoldsTheCaller) {
    // Long enough that a caller held by the server would still be waiting when the check below gives up.
    PulseAudioDevices::Options options{server_.server(), std::chrono::seconds(30)};
    options.firstRetry = std::chrono::milliseconds(50);
    auto devices = std::make_shared<PulseAudioDevices>(options);
    ASSERT_TRUE(test::waitUntil([&] { return devices->isReady(); }));
    AudioInputMute mic(devices);
    SystemOutputMute output(devices);

    ::kill(server_.pid(), SIGSTOP);
    auto presses = std::async(std::launch::async, [&] {
        return std::vector<uint8_t>{mic.toggle(), output.toggle(), mic.toggle()};
    });
    const bool answered = presses.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::kill(server_.pid(), SIGCONT);
    ASSERT_TRUE(answered) << "a toggle waited for the stopped server";
    // Each toggle went by the state the one before left.
    EXPECT_EQ(presses.get(), (std::vector<uint8_t>{MuteState::muted, MuteState::muted, MuteState::live}));
    // Once the server goes on, it has them in order.
    EXPECT_TRUE(test::waitUntil([&] {
        return pactl(std::string("get-sink-mute ") + test::PrivatePulseAudio::kSinkName) == "Mute: yes\n" &&
               pactl(std::string("get-source-mute ") + test::PrivatePulseAudio::kSourceName) == "Mute: no\n";
    }));

    // A server that leaves a request unanswered past the limit counts as gone until it answers again.
    auto impatient = std::make_shared<PulseAudioDevices>(
        PulseAudioDevices::Options{server_.server(), std::chrono::milliseconds(200), nullptr,
                                   std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
    ASSERT_TRUE(test::waitUntil([&] { return impatient->isReady(); }));
    ::kill(server_.pid(), SIGSTOP);
    const auto sink = impatient->defaultDevice(Direction::output);
    ASSERT_TRUE(sink);
    EXPECT_TRUE(impatient->setVolume(*sink, Direction::output, 0.3f));
    const bool forgotten = test::waitUntil([&] { return !impatient->defaultDevice(Direction::output); });
    ::kill(server_.pid(), SIGCONT);
    EXPECT_TRUE(forgotten);
    EXPECT_TRUE(test::waitUntil([&] { return impatient->isReady(); }));
}

// A socket at the server's place that takes every connection and closes it at once, counting them.
class RefusingServer {
public:
    explicit RefusingServer(const std::string& path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0)
            return;
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                ++accepted_;
                ::close(client);
            }
        });
    }
    ~RefusingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int accepted() const { return accepted_; }

private:
    int fd_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST(PulseAudioDevicesWithoutServerTest, CallsNeverConnectAndRetriesBackOff) {
    test::ScopedTemporaryDirectory dir;
    const std::string socket = (dir.path() / "native").string();
    {
        RefusingServer refusing(socket);
        PulseAudioDevices devices({"unix:" + socket});
        AudioInputMute mic(std::shared_ptr<AudioDevices>(&devices, [](AudioDevices*) {}));
        // A slider poll and a few presses: none of them knocks at the server again.
        for (int i = 0; i < 50; ++i) {
            EXPECT_FALSE(devices.defaultDevice(Direction::output));
            EXPECT_EQ(mic.toggle(), MuteState::unavailable);
        }
        EXPECT_LE(refusing.accepted(), 2);
    }

    // Each failure doubles the wait, up to the longest.
    PulseAudioDevices::Options options{"unix:" + socket};
    options.firstRetry = std::chrono::milliseconds(100);
    options.longestRetry = std::chrono::milliseconds(400);
    PulseAudioDevices devices(options);
    std::vector<std::chrono::milliseconds> waits{devices.nextRetry()};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (devices.connectionAttempts() < 5 && std::chrono::steady_clock::now() < deadline) {
        if (const auto wait = devices.nextRetry(); waits.back() != wait) waits.push_back(wait);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    using std::chrono::milliseconds;
    // The first failure may come before the first look.
    if (waits.front() == milliseconds(100)) waits.erase(waits.begin());
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(200), milliseconds(400)}));
    EXPECT_GE(devices.connectionAttempts(), 5);
    EXPECT_FALSE(devices.isReady());
}

// A server that comes up later is used at once, and nothing is tried before it does.
TEST(PulseAudioDevicesWithoutServerTest, AServerThatComesUpIsUsedAtOnce) {
    test::PrivatePulseAudio server;
    ASSERT_TRUE(server.isRunning()) << server.failure();
    server.stop();
    // While no socket is there nothing is tried again, however short the pace: the watch starts the next try.
    PulseAudioDevices::Options options{server.server()};
    options.firstRetry = std::chrono::milliseconds(50);
    PulseAudioDevices devices(options);
    ASSERT_TRUE(test::waitUntil([&] { return devices.connectionAttempts() == 1 && !devices.isReady(); }));
    EXPECT_EQ(devices.watchedSocket(), server.server().substr(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(devices.connectionAttempts(), 1) << "tried again with no server's socket there";
    ASSERT_TRUE(server.start()) << server.failure();
    EXPECT_TRUE(test::waitUntil([&] { return devices.isReady(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(devices.defaultDevice(Direction::output));
}

TEST(PulseAudioDevicesWithoutServerTest, TheWatchedSocketFollowsTheServerOption) {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    test::ScopedEnv pulse("PULSE_SERVER", std::nullopt);
    struct Case {
        std::string server;
        std::string socket;
    };
    const Case cases[] = {
        {"", "/run/user/1000/pulse/native"}, {"unix:/tmp/p/native", "/tmp/p/native"},
        {"/tmp/q/native", "/tmp/q/native"},  {"{4d0c}unix:/tmp/r/native tcp:host", "/tmp/r/native"},
        {"tcp:localhost:4713", ""},          {"tcp:host unix:/tmp/s", "/tmp/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PulseAudioDevices::socketPath(c.server), c.socket) << c.server;
}

// What libpulse opens by name while it connects - its runtime folder, its client configuration and its
// cookie - stands as a pipe: the connection is not made (and tried again later), and neither the first try,
// made on the caller's thread, nor a later one on the loop's thread, which the end waits for, holds anything.
TEST(PulseAudioDevicesWithoutServerTest, APipeWhereLibpulseOpensByNameHoldsNothing) {
    struct Case {
        const char* what;
        const char* path; // below the temporary folder, which is home and holds the runtime folder
    };
    const Case cases[] = {
        {"the runtime folder", "run/pulse"},
        {"client.conf", ".config/pulse/client.conf"},
        {"the cookie", ".config/pulse/cookie"},
        {"the old cookie", ".pulse-cookie"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedTemporaryDirectory home;
        const auto pipe = home.path() / c.path;
        std::filesystem::create_directories(pipe.parent_path());
        std::filesystem::create_directories(home.path() / "run");
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        test::ScopedEnv homeEnv("HOME", home.path().string());
        test::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / ".config").string());
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", (home.path() / "run").string());
        test::ScopedEnv server("PULSE_SERVER", std::nullopt);
        test::ScopedEnv runtimePath("PULSE_RUNTIME_PATH", std::nullopt);
        test::ScopedEnv clientConfig("PULSE_CLIENTCONFIG", std::nullopt);
        test::ScopedEnv cookie("PULSE_COOKIE", std::nullopt);

        // Made, tried again a few times on the loop's thread, and ended, on a thread of the test's own
        // (joined below), so that a start held on the pipe is seen rather than hanging the test.
        auto done = std::async(std::launch::async, [] {
            PulseAudioDevices::Options options;
            options.firstRetry = std::chrono::milliseconds(50);
            PulseAudioDevices devices(options);
            test::waitUntil([&] { return devices.connectionAttempts() >= 3; }, std::chrono::seconds(5));
            return std::make_pair(devices.connectionAttempts(), devices.isReady());
        });
        const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // Held: a writer lets the open through, so that the test can end.
        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            if (const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); writer >= 0)
                ::close(writer);
        const auto [attempts, ready] = done.get();
        EXPECT_TRUE(ended) << "held on the pipe";
        EXPECT_GE(attempts, 3);
        EXPECT_FALSE(ready);
    }
}

// Recording clients of the private server: one from the microphone, one from the output's monitor.
TEST_F(PulseAudioDevicesTest, WhoRecordsFromAMicrophone) {
    auto processes = std::make_shared<test::FakeProcessApplications>();
    PulseAudioDevices devices({server_.server(), std::chrono::milliseconds(2000), processes});
    ASSERT_TRUE(test::waitUntil([&] { return devices.isReady(); }));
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
    EXPECT_TRUE(test::waitUntil(
        [&] { return devices.capturingApplications() == std::vector<std::string>{"org.example.Recorder"}; }));
    processes->apps.clear();
    EXPECT_EQ(devices.capturingApplications(), std::vector<std::string>{""}) << "a recording of no known app";

    test::stopProcess(microphone);
    EXPECT_TRUE(test::waitUntil([&] { return devices.capturingApplications().empty(); }));
    test::stopProcess(monitor);
}

} // namespace
} // namespace velto
