/*
 * Routes each slider value to the device behind its kind and gathers current readings into entries
 * for the phone. Output volume, brightness and microphone gain are handled within the call, while
 * the music player answers through callbacks that two small initiation objects turn into
 * awaitables. A music value goes into one pending slot, which a single writer coroutine empties.
 * The slot and the writer's handle have no lock, so calls must stay on the main executor.
 */
#include "VeltoMacKit/actions/SliderBridge.h"

#include "VeltoCore/runtime/ResumeOnce.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

namespace velto {

namespace asio = boost::asio;

namespace {

// A bus name is the player's own name or one of its instances ("….instance1234").
bool isInstanceOf(std::string_view running, std::string_view known) {
    // "org.mpris.MediaPlayer2.spotify.instance42" matches the known name before ".instance42", but
    // "org.mpris.MediaPlayer2.spotifyd" does not, as the next character is no dot. The empty name
    // that fills Spotify's second slot matches nothing.
    if (known.empty() || !running.starts_with(known)) return false;
    return running.size() == known.size() || running[known.size()] == '.';
}

struct VolumeReadInitiation {
    std::shared_ptr<MusicPlayers> players;
    std::string busName;

    template <typename Handler> void operator()(Handler&& handler) {
        // The coroutine's handler can only be moved, so it sits behind a shared pointer that the
        // callback can copy.
        auto resume =
            std::make_shared<ResumeOnceReturning<std::optional<double>>>(std::forward<Handler>(handler));
        players->volume(busName, [resume](std::optional<double> v) { resume->resumeReturning(v); });
    }
};

struct VolumeWriteInitiation {
    std::shared_ptr<MusicPlayers> players;
    std::string busName;
    double volume;

    template <typename Handler> void operator()(Handler&& handler) {
        auto resume = std::make_shared<ResumeOnce>(std::forward<Handler>(handler));
        // The callback carries no result: the writer learns that the player has answered, not
        // which volume it took.
        players->setVolume(busName, volume, [resume] { resume->resume(); });
    }
};

} // namespace

std::shared_ptr<SliderBridge> SliderBridge::make(asio::any_io_executor mainExecutor, Targets targets) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required because setMusicVolume() calls shared_from_this().
    return std::shared_ptr<SliderBridge>(new SliderBridge(std::move(mainExecutor), std::move(targets)));
}

SliderBridge::SliderBridge(asio::any_io_executor mainExecutor, Targets targets)
    : mainExecutor_(std::move(mainExecutor))
    , targets_(std::move(targets)) {}

void SliderBridge::set(Kind kind, float value) {
    // A value that is not a number would pass every clamp unchanged and reach the device as it is.
    if (!std::isfinite(value)) return;
    switch (kind) {
    case Kind::volume:
        setOutputVolume(value);
        break;
    case Kind::brightness:
        setBrightness(clampedToUnit(value));
        break;
    case Kind::micGain:
        // The gain is handed on as it came, with no clamp on this side.
        targets_.microphone->setGain(value);
        break;
    case Kind::musicVolume:
        setMusicVolume(clampedToUnit(value));
        break;
    }
}

asio::awaitable<std::vector<SliderStateMessage::Entry>>
SliderBridge::state(std::vector<std::optional<Kind>> kinds) {
    std::vector<SliderStateMessage::Entry> entries;
    entries.reserve(kinds.size());
    for (const auto& kind : kinds) {
        if (!kind) {
            // The placeholder keeps later entries lined up with their columns.
            entries.push_back({SliderStateMessage::emptySlotKind, 0, false});
            continue;
        }
        Reading reading;
        switch (*kind) {
        case Kind::volume:
            reading = outputVolume();
            break;
        case Kind::brightness:
            reading = brightness();
            break;
        case Kind::micGain: {
            const auto gain = targets_.microphone->gain();
            reading = {gain.level, gain.settable};
            break;
        }
        case Kind::musicVolume:
            reading = co_await musicVolume();
            break;
        }
        entries.push_back(SliderStateMessage::Entry::of(*kind, reading.value, reading.settable));
    }
    co_return entries;
}

SliderBridge::Reading SliderBridge::outputVolume() {
    using Direction = AudioDevices::Direction;
    const auto device = targets_.audio->defaultDevice(Direction::output);
    if (!device) return {};
    const bool settable = targets_.audio->isVolumeSettable(*device, Direction::output);
    const auto volume = targets_.audio->volume(*device, Direction::output);
    // A device whose volume cannot be read is reported as not settable, whatever
    // isVolumeSettable() answered.
    if (!volume) return {};
    return {clampedToUnit(*volume), settable};
}

void SliderBridge::setOutputVolume(float value) {
    const auto device = targets_.audio->defaultDevice(AudioDevices::Direction::output);
    if (!device) return;
    targets_.audio->setVolume(*device, AudioDevices::Direction::output, clampedToUnit(value));
}

SliderBridge::Reading SliderBridge::brightness() {
    const auto level = targets_.brightness->brightness();
    if (!level) return {};
    // A brightness that can be read can be set.
    return {clampedToUnit(*level), true};
}

void SliderBridge::setBrightness(float value) {
    targets_.brightness->setBrightness(clampedToUnit(value));
}

std::optional<SliderBridge::MusicPlayer> SliderBridge::musicPlayer() {
    // The order of the known players decides, not that of the running ones: with Spotify and
    // Rhythmbox both running, Rhythmbox is chosen. The full running name is returned, so that
    // later calls reach that very instance.
    const auto running = targets_.players->runningPlayers();
    for (const auto& known : kKnownPlayers)
        for (const auto busName : known.busNames)
            for (const auto& name : running)
                if (isInstanceOf(name, busName)) return MusicPlayer{std::string(known.name), name};
    return std::nullopt;
}

asio::awaitable<SliderBridge::Reading> SliderBridge::musicVolume() {
    const auto player = musicPlayer();
    if (!player) co_return Reading{};
    VolumeReadInitiation initiation{targets_.players, player->busName};
    const std::optional<double> volume =
        co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                      void(std::exception_ptr, std::optional<double>)>(initiation,
                                                                                       asio::use_awaitable);
    // No answer and a non-finite one both read as value 0, not settable.
    if (!volume || !std::isfinite(*volume)) co_return Reading{};
    co_return Reading{clampedToUnit(float(*volume)), true};
}

double SliderBridge::musicVolumeToSend(float value) {
    // The player is sent whole percent, truncated toward zero: 0.999 is 99 %.
    return double(int64_t(value * 100.0f)) / 100.0;
}

void SliderBridge::setMusicVolume(float value) {
    // Overwrites a value still waiting: if 0.3 and then 0.5 arrive while 0.2 is being sent, 0.5
    // goes out next and 0.3 never does.
    pendingMusicVolume_ = clampedToUnit(value);
    if (musicVolumeWriter_) return;
    auto body = [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->writeMusicVolume(); };
    musicVolumeWriter_ = TaskHandle::spawn(mainExecutor_, "music volume writer", std::move(body));
}

asio::awaitable<void> SliderBridge::writeMusicVolume() {
    // A task never starts inside the call that spawned it: the handle is stored first.
    co_await asio::post(mainExecutor_, asio::use_awaitable);
    for (;;) {
        // Taken and cleared before the wait below, so anything found in the slot on the next round
        // arrived in the meantime.
        const auto value = pendingMusicVolume_;
        pendingMusicVolume_.reset();
        if (!value) break;
        // Looked up again for each value, so a change of player is followed. With no player
        // running, the value just taken is dropped.
        const auto player = musicPlayer();
        if (!player) break;
        VolumeWriteInitiation initiation{targets_.players, player->busName, musicVolumeToSend(*value)};
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
            initiation, asio::use_awaitable);
    }
    // Lets the next setMusicVolume() start a new writer. Nothing suspends between finding the slot
    // empty and this line, so on the main executor no value can slip in and be left waiting.
    musicVolumeWriter_ = TaskHandle{};
}

} // namespace velto
