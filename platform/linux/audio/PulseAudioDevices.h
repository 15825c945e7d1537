#pragma once

// The default sink (output) and source (microphone) of a PulseAudio server, or of PipeWire's Pulse server:
// their mute switches and volumes; and which applications record from a microphone (the streams reading from
// a source that is not a sink's monitor, not paused).
//
// No call waits for the server. A thread of its own keeps one connection, subscribed to the server's
// changes, and a copy of the devices and recording streams that every change updates: reads answer from that
// copy, and writes change the copy and go to the server without waiting for its answer (a refused write is
// undone by the server's next report). Without a server, or after one stopped answering within `timeout`, no
// device is known; the thread tries again at once when the server's socket appears, and, while a socket is
// there that does not answer (or the server is not a local socket), after a second, doubling the wait up to a
// minute. With no socket there it tries nothing: nothing wakes it at rest.

#include "VeltoMacKit/actions/AudioDevices.h"
#include "VeltoMacKit/surfaces/DeviceActivity.h"
#include "VeltoMacKit/surfaces/ProcessApplications.h"

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_mainloop_api;
struct pa_context;
struct pa_operation;
struct pa_time_event;
struct pa_io_event;
struct pa_server_info;
struct pa_source_output_info;

namespace velto {

class PulseAudioDevices final : public AudioDevices, public AudioCaptureClients {
public:
    struct Options {
        // "unix:/path" and the like; empty for the client's own choice ($PULSE_SERVER, the user's server).
        std::string server;
        // How long the server may leave a request unanswered before it counts as gone.
        std::chrono::milliseconds timeout{2000};
        // Which application a recording process belongs to; without it a recording names none.
        std::shared_ptr<ProcessApplications> processes;
        // The wait before connecting again after a failure, doubled after each failure up to `longestRetry`.
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds longestRetry{60000};
    };

    PulseAudioDevices();
    explicit PulseAudioDevices(Options options);
    ~PulseAudioDevices() override;
    PulseAudioDevices(const PulseAudioDevices&) = delete;
    PulseAudioDevices& operator=(const PulseAudioDevices&) = delete;

    std::optional<DeviceID> defaultDevice(Direction direction) override;
    std::optional<bool> mute(DeviceID device, Direction direction) override;
    bool isMuteSettable(DeviceID device, Direction direction) override;
    // True once the server has the request: the copy shows the new value from then on.
    bool setMute(DeviceID device, Direction direction, bool muted) override;
    std::optional<float> volume(DeviceID device, Direction direction) override;
    bool isVolumeSettable(DeviceID device, Direction direction) override;
    bool setVolume(DeviceID device, Direction direction, float level) override;

    std::vector<std::string> capturingApplications() override;

    // Connected, with the server's devices and streams known.
    bool isReady();
    // Connections started so far, and the wait before the next one after a failure.
    int connectionAttempts();
    std::chrono::milliseconds nextRetry();
    // The socket whose appearance starts a connection at once; empty when the server is not a local socket.
    const std::string& watchedSocket() const { return socket_; }

    // The socket path of a server option (or $PULSE_SERVER, or $XDG_RUNTIME_DIR/pulse/native without one);
    // empty for a server that is not reached through a local socket.
    static std::string socketPath(const std::string& server);

private:
    struct Device;
    struct Recording;
    struct Request;
    enum class Asked { other, initial, device, write };
    // A one-shot timer of the loop, re-armed by moving it.
    struct Timer {
        PulseAudioDevices* self = nullptr;
        void (PulseAudioDevices::*fire)() = nullptr;
        pa_time_event* event = nullptr;
    };

    Device* findLocked(DeviceID device, Direction direction);
    void connectLocked();
    void onRetry() { connectLocked(); }
    void dropLocked();
    // Tries again later: at the paced time, or (unless `paced`) once the server's socket appears where none
    // is now.
    void retryLaterLocked(bool paced = false);
    void watchLocked();
    void onWatchEvent();
    void onState();
    void onChange(unsigned facilityAndType, uint32_t index);
    void refreshLocked(Direction direction, uint32_t index);
    // Keeps a request sent to the server; false (and the request forgotten) when it could not be sent.
    bool sentLocked(pa_operation* operation, Request* request);
    Request* newRequestLocked(Asked asked = Asked::other, Direction direction = Direction::output,
                              uint32_t device = 0);
    void answeredLocked(Request* request);
    void armDeadlineLocked();
    void onDeadline();
    void setTimer(Timer& timer, std::chrono::steady_clock::time_point when);
    void cancelTimer(Timer& timer);

    template <typename Info> static void onDevice(pa_context*, const Info* info, int eol, void* userdata);
    static void onServer(pa_context*, const pa_server_info* info, void* userdata);
    static void onRecording(pa_context*, const pa_source_output_info* info, int eol, void* userdata);
    static void onWritten(pa_context*, int success, void* userdata);

    Options options_;
    std::string socket_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;
    bool ready_ = false;
    bool stopping_ = false;
    int attempts_ = 0;
    int initialAnswers_ = 0;
    std::chrono::milliseconds retry_;
    Timer retryTimer_{this, &PulseAudioDevices::onRetry};
    Timer deadlineTimer_{this, &PulseAudioDevices::onDeadline};
    std::chrono::steady_clock::time_point connectDeadline_;
    int watchFd_ = -1;
    int watch_ = -1;
    pa_io_event* watchEvent_ = nullptr;

    std::string defaultSink_;
    std::string defaultSource_;
    std::map<uint32_t, Device> sinks_;
    std::map<uint32_t, Device> sources_;
    std::map<uint32_t, Recording> recordings_;
    // Requests the server has not answered yet, oldest first.
    std::list<std::unique_ptr<Request>> requests_;
};

} // namespace velto
