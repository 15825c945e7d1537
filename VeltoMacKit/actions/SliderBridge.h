#pragma once

// The desktop side of the phone's slider columns: writes the values the phone sends and reads each target's
// value and whether it can be set now. The targets: the output volume, the main display's brightness, the
// microphone gain, and the volume of the music player that runs.
//
// Confined to the main executor. Music-player writes are coalesced: at most one is in flight, and values that
// arrive meanwhile only replace the one waiting, so the player gets the latest when it has answered.

#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoCore/wire/Messages.h"
#include "VeltoMacKit/actions/AudioMutes.h"
#include "VeltoMacKit/actions/DisplayBrightness.h"
#include "VeltoMacKit/actions/MusicPlayers.h"

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velto {

class SliderBridge : public std::enable_shared_from_this<SliderBridge> {
public:
    using Kind = SliderSetMessage::Kind;

    struct Targets {
        std::shared_ptr<AudioDevices> audio;
        // The process's one microphone mute, whose remembered levels the gain slider shares.
        std::shared_ptr<AudioInputMute> microphone;
        std::shared_ptr<DisplayBrightness> brightness;
        std::shared_ptr<MusicPlayers> players;
    };

    // A value and whether the target can be set now.
    struct Reading {
        float value = 0;
        bool settable = false;
        bool operator==(const Reading&) const = default;
    };

    // A known music player and the bus names it may run under (a name may carry an ".instance" suffix).
    struct KnownPlayer {
        std::string_view name;
        std::array<std::string_view, 2> busNames;
    };
    // Tried in this order: the desktop's own music player before Spotify.
    static constexpr std::array<KnownPlayer, 2> kKnownPlayers{{
        {"Music", {"org.mpris.MediaPlayer2.GnomeMusic", "org.mpris.MediaPlayer2.rhythmbox"}},
        {"Spotify", {"org.mpris.MediaPlayer2.spotify", ""}},
    }};

    struct MusicPlayer {
        std::string name;
        std::string busName;
        bool operator==(const MusicPlayer&) const = default;
    };

    static std::shared_ptr<SliderBridge> make(boost::asio::any_io_executor mainExecutor, Targets targets);

    // A move of the phone's slider. A value that is not a finite number is dropped.
    void set(Kind kind, float value);
    // One entry per column, in order; a column without a slider is kind 255, value 0, not settable.
    boost::asio::awaitable<std::vector<SliderStateMessage::Entry>>
    state(std::vector<std::optional<Kind>> kinds);

    Reading outputVolume();
    void setOutputVolume(float value);
    Reading brightness();
    void setBrightness(float value);
    // The running player first in `kKnownPlayers`, or none.
    std::optional<MusicPlayer> musicPlayer();
    boost::asio::awaitable<Reading> musicVolume();
    // Leaves the value for the writer, and starts one when none runs.
    void setMusicVolume(float value);

    // The music volume the player is sent for `value`: whole percent, truncated.
    static double musicVolumeToSend(float value);

    std::optional<float> pendingMusicVolume() const { return pendingMusicVolume_; }
    bool isWritingMusicVolume() const { return bool(musicVolumeWriter_); }

private:
    SliderBridge(boost::asio::any_io_executor mainExecutor, Targets targets);
    boost::asio::awaitable<void> writeMusicVolume();

    boost::asio::any_io_executor mainExecutor_;
    Targets targets_;
    std::optional<float> pendingMusicVolume_;
    TaskHandle musicVolumeWriter_;
};

} // namespace velto
