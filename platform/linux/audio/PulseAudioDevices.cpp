#include "platform/linux/audio/PulseAudioDevices.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <pulse/pulseaudio.h>
#include <set>

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;

struct ServerNames {
    bool done = false;
    std::string sink;
    std::string source;
};

struct Success {
    bool done = false;
    bool ok = false;
};

void onSuccess(pa_context*, int success, void* userdata) {
    auto* s = static_cast<Success*>(userdata);
    s->done = true;
    s->ok = success != 0;
}

} // namespace

struct PulseAudioDevices::DeviceState {
    bool mute = false;
    pa_cvolume volume{};
};

namespace {

struct Lookup {
    bool done = false;
    std::optional<uint32_t> index;
    bool mute = false;
    pa_cvolume volume{};
};

template <typename Info> void onInfo(pa_context*, const Info* info, int eol, void* userdata) {
    auto* l = static_cast<Lookup*>(userdata);
    if (eol != 0) {
        l->done = true;
        return;
    }
    if (!info || l->index) return;
    l->index = info->index;
    l->mute = info->mute != 0;
    l->volume = info->volume;
}

} // namespace

PulseAudioDevices::PulseAudioDevices()
    : PulseAudioDevices(Options{}) {}

PulseAudioDevices::PulseAudioDevices(Options options)
    : options_(std::move(options)) {}

PulseAudioDevices::~PulseAudioDevices() {
    std::lock_guard lock(mutex_);
    disconnectLocked();
}

void PulseAudioDevices::disconnectLocked() {
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    if (loop_) {
        pa_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

bool PulseAudioDevices::connectLocked() {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
    disconnectLocked();
    loop_ = pa_mainloop_new();
    if (!loop_) return false;
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velto");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.velto.mac");
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Velto", properties);
    pa_proplist_free(properties);
    if (!context_ || pa_context_connect(context_, options_.server.empty() ? nullptr : options_.server.c_str(),
                                        PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        disconnectLocked();
        return false;
    }
    const auto deadline = Clock::now() + options_.timeout;
    for (;;) {
        const auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) return true;
        if (!PA_CONTEXT_IS_GOOD(state) || Clock::now() >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (pa_mainloop_prepare(loop_, int(std::max<int64_t>(left.count(), 0))) < 0 ||
            pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
            break;
    }
    disconnectLocked();
    return false;
}

bool PulseAudioDevices::finishLocked(pa_operation* operation) {
    if (!operation) return false;
    const auto deadline = Clock::now() + options_.timeout;
    bool done = false;
    for (;;) {
        if (pa_operation_get_state(operation) != PA_OPERATION_RUNNING) {
            done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || Clock::now() >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (pa_mainloop_prepare(loop_, int(std::max<int64_t>(left.count(), 0))) < 0 ||
            pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
            break;
    }
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    // A server that stopped answering is dropped; the next call connects anew.
    if (!done) disconnectLocked();
    return done;
}

std::optional<AudioDevices::DeviceID> PulseAudioDevices::defaultDevice(Direction direction) {
    std::lock_guard lock(mutex_);
    if (!connectLocked()) return std::nullopt;
    ServerNames names;
    auto onServer = [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* n = static_cast<ServerNames*>(userdata);
        n->done = true;
        if (!info) return;
        if (info->default_sink_name) n->sink = info->default_sink_name;
        if (info->default_source_name) n->source = info->default_source_name;
    };
    if (!finishLocked(pa_context_get_server_info(context_, onServer, &names)) || !names.done)
        return std::nullopt;
    const std::string& name = direction == Direction::output ? names.sink : names.source;
    if (name.empty()) return std::nullopt;
    Lookup lookup;
    pa_operation* operation =
        direction == Direction::output
            ? pa_context_get_sink_info_by_name(context_, name.c_str(), onInfo<pa_sink_info>, &lookup)
            : pa_context_get_source_info_by_name(context_, name.c_str(), onInfo<pa_source_info>, &lookup);
    if (!finishLocked(operation)) return std::nullopt;
    return lookup.index;
}

std::optional<PulseAudioDevices::DeviceState> PulseAudioDevices::stateLocked(DeviceID device,
                                                                             Direction direction) {
    if (!connectLocked()) return std::nullopt;
    Lookup lookup;
    pa_operation* operation =
        direction == Direction::output
            ? pa_context_get_sink_info_by_index(context_, device, onInfo<pa_sink_info>, &lookup)
            : pa_context_get_source_info_by_index(context_, device, onInfo<pa_source_info>, &lookup);
    if (!finishLocked(operation) || !lookup.index) return std::nullopt;
    return DeviceState{lookup.mute, lookup.volume};
}

std::optional<bool> PulseAudioDevices::mute(DeviceID device, Direction direction) {
    std::lock_guard lock(mutex_);
    const auto state = stateLocked(device, direction);
    if (!state) return std::nullopt;
    return state->mute;
}

// Every Pulse sink and source has a mute switch and a volume the client may set.
bool PulseAudioDevices::isMuteSettable(DeviceID device, Direction direction) {
    std::lock_guard lock(mutex_);
    return stateLocked(device, direction).has_value();
}

bool PulseAudioDevices::isVolumeSettable(DeviceID device, Direction direction) {
    return isMuteSettable(device, direction);
}

bool PulseAudioDevices::setMute(DeviceID device, Direction direction, bool muted) {
    std::lock_guard lock(mutex_);
    if (!connectLocked()) return false;
    Success success;
    pa_operation* operation =
        direction == Direction::output
            ? pa_context_set_sink_mute_by_index(context_, device, muted, onSuccess, &success)
            : pa_context_set_source_mute_by_index(context_, device, muted, onSuccess, &success);
    return finishLocked(operation) && success.ok;
}

std::optional<float> PulseAudioDevices::volume(DeviceID device, Direction direction) {
    std::lock_guard lock(mutex_);
    const auto state = stateLocked(device, direction);
    if (!state || !pa_cvolume_valid(&state->volume)) return std::nullopt;
    // The loudest channel, as the desktop's own volume slider shows it.
    return float(double(pa_cvolume_max(&state->volume)) / double(PA_VOLUME_NORM));
}

bool PulseAudioDevices::setVolume(DeviceID device, Direction direction, float level) {
    if (!std::isfinite(level) || level < 0) return false;
    std::lock_guard lock(mutex_);
    auto state = stateLocked(device, direction);
    if (!state || !pa_cvolume_valid(&state->volume)) return false;
    const auto target = pa_volume_t(std::lround(std::min(double(level), 10.0) * double(PA_VOLUME_NORM)));
    // Scaling keeps the balance between the channels; a silent device has none left to keep.
    if (pa_cvolume_max(&state->volume) > PA_VOLUME_MUTED)
        pa_cvolume_scale(&state->volume, target);
    else
        pa_cvolume_set(&state->volume, state->volume.channels, target);
    Success success;
    pa_operation* operation =
        direction == Direction::output
            ? pa_context_set_sink_volume_by_index(context_, device, &state->volume, onSuccess, &success)
            : pa_context_set_source_volume_by_index(context_, device, &state->volume, onSuccess, &success);
    return finishLocked(operation) && success.ok;
}

namespace {

// The sources that are a sink's monitor: reading one records what plays, not a microphone.
void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* monitors = static_cast<std::set<uint32_t>*>(userdata);
    if (eol == 0 && info && info->monitor_of_sink != PA_INVALID_INDEX) monitors->insert(info->index);
}

struct Recording {
    uint32_t source = 0;
    bool corked = false;
    std::optional<int32_t> processID;
};

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    if (eol != 0 || !info) return;
    Recording r{info->source, info->corked != 0, std::nullopt};
    if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
        char* end = nullptr;
        const long value = std::strtol(pid, &end, 10);
        if (end && *end == '\0' && value > 0 && value <= INT32_MAX) r.processID = int32_t(value);
    }
    static_cast<std::vector<Recording>*>(userdata)->push_back(r);
}

} // namespace

std::vector<std::string> PulseAudioDevices::capturingApplications() {
    std::vector<Recording> recordings;
    {
        std::lock_guard lock(mutex_);
        if (!connectLocked()) return {};
        std::set<uint32_t> monitors;
        if (!finishLocked(pa_context_get_source_info_list(context_, onSource, &monitors))) return {};
        if (!finishLocked(pa_context_get_source_output_info_list(context_, onSourceOutput, &recordings)))
            return {};
        std::erase_if(recordings,
                      [&](const Recording& r) { return r.corked || monitors.contains(r.source); });
    }
    std::vector<std::string> out;
    for (const auto& r : recordings) {
        std::optional<std::string> id;
        if (r.processID && options_.processes) id = options_.processes->bundleID(*r.processID);
        out.push_back(id.value_or(std::string()));
    }
    return out;
}

} // namespace velto
