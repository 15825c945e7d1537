#pragma once

// The default sink (output) and source (microphone) of a PulseAudio server, or of PipeWire's Pulse server:
// their mute switches and volumes; and which applications record from a microphone (the streams reading from
// a source that is not a sink's monitor, not paused). Each call runs the client's loop on the calling thread
// until the answer or a deadline arrives, so a server that hangs never holds the caller longer than that. A
// lost server is reconnected at the next call; until then every device is missing.

#include "VeltoMacKit/actions/AudioDevices.h"
#include "VeltoMacKit/surfaces/DeviceActivity.h"
#include "VeltoMacKit/surfaces/ProcessApplications.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

struct pa_mainloop;
struct pa_context;
struct pa_operation;

namespace velto {

class PulseAudioDevices final : public AudioDevices, public AudioCaptureClients {
public:
    struct Options {
        // "unix:/path" and the like; empty for the client's own choice ($PULSE_SERVER, the user's server).
        std::string server;
        // How long one call may wait for the server.
        std::chrono::milliseconds timeout{2000};
        // Which application a recording process belongs to; without it a recording names none.
        std::shared_ptr<ProcessApplications> processes;
    };

    PulseAudioDevices();
    explicit PulseAudioDevices(Options options);
    ~PulseAudioDevices() override;
    PulseAudioDevices(const PulseAudioDevices&) = delete;
    PulseAudioDevices& operator=(const PulseAudioDevices&) = delete;

    std::optional<DeviceID> defaultDevice(Direction direction) override;
    std::optional<bool> mute(DeviceID device, Direction direction) override;
    bool isMuteSettable(DeviceID device, Direction direction) override;
    bool setMute(DeviceID device, Direction direction, bool muted) override;
    std::optional<float> volume(DeviceID device, Direction direction) override;
    bool isVolumeSettable(DeviceID device, Direction direction) override;
    bool setVolume(DeviceID device, Direction direction, float level) override;

    std::vector<std::string> capturingApplications() override;

private:
    struct DeviceState;

    bool connectLocked();
    void disconnectLocked();
    // Runs the loop until `operation` is done; false (and the operation cancelled) past the deadline or when
    // the connection fails meanwhile.
    bool finishLocked(pa_operation* operation);
    std::optional<DeviceState> stateLocked(DeviceID device, Direction direction);

    Options options_;
    std::mutex mutex_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

} // namespace velto
