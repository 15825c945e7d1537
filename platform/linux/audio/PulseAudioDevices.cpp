/*
 * Keeps a copy of a PulseAudio server's sinks, sources, default names and recording streams, so
 * that reads from any thread answer from memory. One libpulse loop thread runs the callbacks with
 * the loop's lock held; the public reads and writes take the same lock, and methods ending in
 * Locked expect it. connectLocked leads to onState, which subscribes and asks for everything;
 * onChange then keeps the copy current. Each request is listed with its time of sending, and a
 * late answer drops both connection and copy. A timer or a watch on the server's socket starts the
 * next try.
 */
#include "platform/linux/audio/PulseAudioDevices.h"

#include "VeltoCore/base/ProcessEnvironment.h"
#include "VeltoCore/base/UserFile.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <pulse/pulseaudio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;

// Holds the loop's lock for a scope, so no callback runs meanwhile. It is for outside threads
// only: libpulse does not let the loop's own thread take the lock, and callbacks already run with
// it held.
struct LoopLock {
    explicit LoopLock(pa_threaded_mainloop* loop)
        : loop(loop) {
        pa_threaded_mainloop_lock(loop);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
};

// The loop's timers take the time of day: counted from now.
struct timeval toPulseTime(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(when - Clock::now()).count();
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    // A moment already past counts as now, so the timer fires at once. Without the floor at 0, a
    // negative value would wrap to a huge wait in the unsigned pa_usec_t.
    pa_timeval_add(&tv, pa_usec_t(std::max<int64_t>(left, 0)));
    return tv;
}

bool isSocket(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a socket counts; a missing path or any other
    // failure is false.
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

struct PulseAudioDevices::Device {
    // The server names its defaults by this text, while requests and events use the index that
    // keys the map.
    std::string name;
    bool mute = false;
    pa_cvolume volume{};
    // Writes sent and not yet answered: the server's reports meanwhile may predate them.
    int writes = 0;
    // Filled from source reports only; it stays false for sinks.
    bool monitor = false;
};

// One stream that takes sound from a source. `source` is a key into sources_, and processID stays
// empty when the client gave no usable number.
struct PulseAudioDevices::Recording {
    uint32_t source = 0;
    bool corked = false;
    std::optional<int32_t> processID;
};

// The userdata of one asynchronous call. requests_ owns it, and `position` lets the answer remove
// it without a search; list iterators stay good while other entries come and go.
struct PulseAudioDevices::Request {
    PulseAudioDevices* self = nullptr;
    Clock::time_point sent;
    Asked asked = Asked::other;
    Direction direction = Direction::output;
    uint32_t device = 0;
    std::list<std::unique_ptr<Request>>::iterator position;
};

namespace {

// Larger than any client.conf or cookie.
constexpr std::size_t kMostClientFileBytes = 1 << 20;

// The folder libpulse makes and opens by name while it connects: its runtime folder. It opens it without
// asking for a folder, so a pipe there holds the open until something writes to it. Looked at through the
// user-file reader (only what stands there, not what it holds), within its wait.
bool runtimeFolderAnswers() {
    // The first variable that is set and not empty decides the path. With neither set there is no
    // path to look at, and the answer is true.
    std::filesystem::path folder;
    if (const char* named = std::getenv("PULSE_RUNTIME_PATH"); named && *named)
        folder = named;
    else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        folder = std::filesystem::path(runtime) / "pulse";
    else
        return true;
    UserFolderBounds itselfOnly;
    itselfOnly.depth = 0;
    itselfOnly.mostFileBytes = SIZE_MAX;
    return lookOverUserFilesWithin(folder, itselfOnly).harmless();
}

// Whether the files libpulse reads by name while a context is made and connected - its client configuration
// and its cookie, in the user's folders - are missing or regular files that answer in time, and its runtime
// folder is nothing an open waits on. The first context is made on the GUI thread while the application
// starts; later ones on the loop's thread, which a stop waits for.
bool clientFilesAnswer() {
    // The folder is looked at first, so no file is read when it already fails.
    if (!runtimeFolderAnswers()) return false;
    std::vector<std::filesystem::path> files;
    const char* home = std::getenv("HOME");
    const auto config = ProcessEnvironment::userValue("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of ".config" under HOME. With neither usable
    // the path stays empty, and the two default files under it are left out below.
    const std::filesystem::path configHome = config && config->starts_with('/')
                                                 ? std::filesystem::path(*config)
                                             : home && *home ? std::filesystem::path(home) / ".config"
                                                             : std::filesystem::path();
    // A file named by its variable replaces the default path rather than adding to it.
    if (const char* named = std::getenv("PULSE_CLIENTCONFIG"); named && *named)
        files.emplace_back(named);
    else if (!configHome.empty())
        files.push_back(configHome / "pulse" / "client.conf");
    if (const char* named = std::getenv("PULSE_COOKIE"); named && *named)
        files.emplace_back(named);
    else if (!configHome.empty())
        files.push_back(configHome / "pulse" / "cookie");
    // These two paths in the home folder are looked at as well, whatever the variables above say.
    if (home && *home) {
        files.push_back(std::filesystem::path(home) / ".pulse" / "client.conf");
        files.push_back(std::filesystem::path(home) / ".pulse-cookie");
    }
    for (const auto& file : files) {
        // Only the outcome counts; what was read is thrown away. A missing file passes, while any
        // other error, going past the size limit included, puts off the connection.
        const UserFile read = readUserFileWithin(file, kMostClientFileBytes);
        if (!read && read.error != UserFileError::missing) return false;
    }
    return true;
}

} // namespace

// Gives the local socket to watch: from the server option, else PULSE_SERVER, else the runtime
// folder. "{id}unix:/run/p tcp:host" loses its braces and prefix and gives "/run/p"; "tcp:host"
// alone gives an empty path, and the constructor then sets no watch.
std::string PulseAudioDevices::socketPath(const std::string& server) {
    std::string address = server;
    if (address.empty())
        if (const char* env = std::getenv("PULSE_SERVER")) address = env;
    if (address.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || *runtime != '/') return {};
        return (std::filesystem::path(runtime) / "pulse" / "native").string();
    }
    // A list of addresses, each perhaps after "{machine id}": the first local socket counts.
    size_t at = 0;
    while (at < address.size()) {
        // The last entry has no space after it, so npos is brought down to the length. Doubled
        // spaces make empty entries, which match nothing and are passed over.
        const size_t end = std::min(address.find(' ', at), address.size());
        std::string entry = address.substr(at, end - at);
        at = end + 1;
        if (entry.starts_with('{')) {
            const auto close = entry.find('}');
            if (close == std::string::npos) continue;
            entry.erase(0, close + 1);
        }
        if (entry.starts_with("unix:")) entry.erase(0, 5);
        if (entry.starts_with('/')) return entry;
    }
    return {};
}

PulseAudioDevices::PulseAudioDevices()
    : PulseAudioDevices(Options{}) {}

// socket_ and retry_ read options_, so the class must declare them after it: members are
// initialised in the order of declaration, not of this list.
PulseAudioDevices::PulseAudioDevices(Options options)
    : options_(std::move(options))
    , socket_(socketPath(options_.server))
    , retry_(options_.firstRetry) {
    loop_ = pa_threaded_mainloop_new();
    // With no loop the object stays inert: the public reads and writes test loop_ first and answer
    // none, false or empty.
    if (!loop_) return;
    api_ = pa_threaded_mainloop_get_api(loop_);
    pa_threaded_mainloop_set_name(loop_, "velto-pulse");
    {
        LoopLock lock(loop_);
        if (!socket_.empty()) {
            // Non-blocking, because onWatchEvent reads until nothing is left and would otherwise
            // hang the loop's thread.
            watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (watchFd_ >= 0) {
                auto onEvent = [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* userdata) {
                    static_cast<PulseAudioDevices*>(userdata)->onWatchEvent();
                };
                watchEvent_ = api_->io_new(api_, watchFd_, PA_IO_EVENT_INPUT, onEvent, this);
                watchLocked();
            }
        }
        // Nothing is answered here: the connection only makes progress once the loop's thread
        // runs.
        connectLocked();
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

PulseAudioDevices::~PulseAudioDevices() {
    if (!loop_) return;
    {
        LoopLock lock(loop_);
        // Set before anything is torn down, so that neither connectLocked nor retryLaterLocked
        // starts something new.
        stopping_ = true;
        dropLocked();
        cancelTimer(retryTimer_);
        cancelTimer(deadlineTimer_);
        // The event goes while the loop still exists, and the descriptor it polls is closed only
        // at the end.
        if (watchEvent_) api_->io_free(std::exchange(watchEvent_, nullptr));
    }
    // Called without the lock: it waits for the loop's thread, which may need the lock to finish.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    if (watchFd_ >= 0) ::close(watchFd_);
}

// ---- The connection

void PulseAudioDevices::connectLocked() {
    if (context_ || stopping_) return;
    // Counts tries that end at the file check below too, not only those that reach libpulse.
    ++attempts_;
    // A pipe or a device standing there would hold the caller: the next try looks again.
    if (!clientFilesAnswer()) return retryLaterLocked(true);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velto");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.velto.mac");
    context_ = pa_context_new_with_proplist(api_, "Velto", properties);
    pa_proplist_free(properties);
    if (!context_) return retryLaterLocked();
    // Both callbacks are in place before the connect call, so no state change is missed.
    pa_context_set_state_callback(
        context_, [](pa_context*, void* userdata) { static_cast<PulseAudioDevices*>(userdata)->onState(); },
        this);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
            static_cast<PulseAudioDevices*>(userdata)->onChange(unsigned(type), index);
        },
        this);
    // An empty option passes null, which leaves the choice of server to libpulse.
    // PA_CONTEXT_NOAUTOSPAWN keeps it from starting a server of its own when none runs.
    if (pa_context_connect(context_, options_.server.empty() ? nullptr : options_.server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        dropLocked();
        return retryLaterLocked();
    }
    // Must be set before the next call, which reads it while the context is not ready.
    connectDeadline_ = Clock::now() + options_.timeout;
    armDeadlineLocked();
}

void PulseAudioDevices::dropLocked() {
    if (context_) {
        // Cleared first, because disconnecting changes the state and would otherwise call onState
        // in the middle of this.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        // Cancels every request: none of their callbacks runs after this.
        pa_context_disconnect(context_);
        pa_context_unref(std::exchange(context_, nullptr));
    }
    // Only after the disconnect: until then libpulse holds plain pointers to these requests.
    requests_.clear();
    // From here on the public reads answer none or false instead of showing values from the lost
    // server.
    ready_ = false;
    initialAnswers_ = 0;
    defaultSink_.clear();
    defaultSource_.clear();
    sinks_.clear();
    sources_.clear();
    recordings_.clear();
}

// Arms the next try and doubles the wait for the one after. `paced` asks for the timer even with
// no socket there: trouble with the client files raises no event on the socket's folder.
void PulseAudioDevices::retryLaterLocked(bool paced) {
    // One failure may be reported twice (by the call and by the state change): it counts once.
    if (stopping_ || retryTimer_.event) return;
    // No server's socket there: its watch starts the next try when one appears, and nothing is tried
    // meanwhile. A socket there whose server does not answer is tried again at the paced times.
    if (!paced && watch_ >= 0 && !isSocket(socket_)) return;
    setTimer(retryTimer_, Clock::now() + retry_);
    // With a first wait of 1 s and a longest of 10 s, the waits run 1, 2, 4, 8, 10 and stay at 10
    // until a connection succeeds or the socket watch resets them.
    retry_ = std::min(retry_ * 2, options_.longestRetry);
}

// A timer has at most one event: one still pending is moved to the new time, not doubled. The
// event keeps the address of `timer`, which must therefore stay in place until it fires or is
// cancelled.
void PulseAudioDevices::setTimer(Timer& timer, Clock::time_point when) {
    const struct timeval tv = toPulseTime(when);
    if (timer.event) {
        api_->time_restart(timer.event, &tv);
        return;
    }
    auto fire = [](pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
        auto& t = *static_cast<Timer*>(userdata);
        // Gone before the callback runs, so that it may set the timer anew.
        api->time_free(event);
        t.event = nullptr;
        (t.self->*t.fire)();
    };
    timer.event = api_->time_new(api_, &tv, fire, &timer);
}

// The null left behind also tells retryLaterLocked that no try is pending, and makes a second
// cancel harmless.
void PulseAudioDevices::cancelTimer(Timer& timer) {
    if (timer.event) api_->time_free(std::exchange(timer.event, nullptr));
}

// Runs on each state change. Ready starts the first load, a failed or ended context is dropped and
// retried, and the steps of connecting in between need nothing.
void PulseAudioDevices::onState() {
    if (!context_) return;
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) {
        // A connection that came up clears the lengthened waits of earlier failures.
        retry_ = options_.firstRetry;
        const auto mask =
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                   PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
        auto onSubscribed = [](pa_context*, int, void* userdata) {
            auto* request = static_cast<Request*>(userdata);
            request->self->answeredLocked(request);
        };
        Request* request = newRequestLocked();
        // Subscribed before the lists are asked for, so a change made while they are on the way is
        // still reported.
        sentLocked(pa_context_subscribe(context_, mask, onSubscribed, request), request);
        // Ready once the server's defaults, devices and streams are all in.
        initialAnswers_ = 4;
        request = newRequestLocked(Asked::initial);
        sentLocked(pa_context_get_server_info(context_, onServer, request), request);
        request = newRequestLocked(Asked::initial, Direction::output);
        sentLocked(pa_context_get_sink_info_list(context_, onDevice<pa_sink_info>, request), request);
        request = newRequestLocked(Asked::initial, Direction::input);
        sentLocked(pa_context_get_source_info_list(context_, onDevice<pa_source_info>, request), request);
        request = newRequestLocked(Asked::initial);
        sentLocked(pa_context_get_source_output_info_list(context_, onRecording, request), request);
        return;
    }
    if (!PA_CONTEXT_IS_GOOD(state)) {
        dropLocked();
        retryLaterLocked();
    }
}

// ---- Requests and their deadline

PulseAudioDevices::Request* PulseAudioDevices::newRequestLocked(Asked asked, Direction direction,
                                                                uint32_t device) {
    // New requests go to the back, so requests_ stays in order of sending and its front is the one
    // waiting longest.
    auto request = std::make_unique<Request>();
    request->self = this;
    request->sent = Clock::now();
    request->asked = asked;
    request->direction = direction;
    request->device = device;
    Request* raw = request.get();
    requests_.push_back(std::move(request));
    raw->position = std::prev(requests_.end());
    return raw;
}

// Finishes the bookkeeping of a request just made. After false the request is gone, and the caller
// must not touch it.
bool PulseAudioDevices::sentLocked(pa_operation* operation, Request* request) {
    if (!operation) {
        // Not sent: the context is failing, and its state change follows.
        requests_.erase(request->position);
        return false;
    }
    // Gives up only our handle: the operation goes on and its callback still comes.
    pa_operation_unref(operation);
    armDeadlineLocked();
    return true;
}

// Destroys the request, so callbacks call it last or copy what they still need beforehand.
void PulseAudioDevices::answeredLocked(Request* request) {
    const bool initial = request->asked == Asked::initial;
    requests_.erase(request->position);
    // A failed answer counts as well, so one refused list does not hold back readiness.
    if (initial && initialAnswers_ > 0 && --initialAnswers_ == 0) ready_ = true;
}

void PulseAudioDevices::armDeadlineLocked() {
    Clock::time_point due = Clock::time_point::max();
    if (context_ && pa_context_get_state(context_) != PA_CONTEXT_READY) due = connectDeadline_;
    // Only the oldest request matters. With a timeout of 5 s and requests sent at 10 s and 12 s,
    // the timer is set for 15 s.
    if (!requests_.empty()) due = std::min(due, requests_.front()->sent + options_.timeout);
    // Nothing is awaited. A timer still running is left alone, as onDeadline checks for itself
    // whether anything is late.
    if (due == Clock::time_point::max()) return;
    setTimer(deadlineTimer_, due);
}

// Answers do not stop the timer, so it may fire for a request long since answered; it is then set
// for the next one waiting, if there is one.
void PulseAudioDevices::onDeadline() {
    const auto now = Clock::now();
    const bool connecting = context_ && pa_context_get_state(context_) != PA_CONTEXT_READY;
    const bool late = (connecting && now >= connectDeadline_) ||
                      (!requests_.empty() && now >= requests_.front()->sent + options_.timeout);
    if (!late) return armDeadlineLocked();
    // A server that does not answer is as good as none: its devices are forgotten until it answers again.
    dropLocked();
    retryLaterLocked();
}

// ---- The server's answers and changes

void PulseAudioDevices::onChange(unsigned facilityAndType, uint32_t index) {
    if (!context_) return;
    // The event packs two things into one number: what kind of object changed, and whether it is
    // new, changed or removed.
    const unsigned facility = facilityAndType & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (facilityAndType & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
        // A removed object leaves the copy at once. A new or changed one is asked for in full, as
        // the event carries only its index.
        if (removed)
            sinks_.erase(index);
        else
            refreshLocked(Direction::output, index);
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed)
            sources_.erase(index);
        else
            refreshLocked(Direction::input, index);
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER: {
        // The defaults may have changed, so their names are read again.
        Request* request = newRequestLocked();
        sentLocked(pa_context_get_server_info(context_, onServer, request), request);
        break;
    }
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        if (removed) {
            recordings_.erase(index);
        } else {
            Request* request = newRequestLocked();
            sentLocked(pa_context_get_source_output_info(context_, index, onRecording, request), request);
        }
        break;
    default:
        break;
    }
}

void PulseAudioDevices::refreshLocked(Direction direction, uint32_t index) {
    // The index goes into the request too, so that onDevice knows which entry to erase if the
    // server no longer has it.
    Request* request = newRequestLocked(Asked::device, direction, index);
    sentLocked(direction == Direction::output
                   ? pa_context_get_sink_info_by_index(context_, index, onDevice<pa_sink_info>, request)
                   : pa_context_get_source_info_by_index(context_, index, onDevice<pa_source_info>, request),
               request);
}

// Called once per device and then once more with a nonzero eol, which ends the request: above 0 at
// the end of the list, below 0 on an error. The request must stay alive until that last call.
template <typename Info>
void PulseAudioDevices::onDevice(pa_context*, const Info* info, int eol, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    PulseAudioDevices& self = *request->self;
    auto& devices = request->direction == Direction::output ? self.sinks_ : self.sources_;
    if (eol != 0) {
        // A device asked for by number that is gone by now.
        if (eol < 0 && request->asked == Asked::device) devices.erase(request->device);
        self.answeredLocked(request);
        return;
    }
    if (!info) return;
    // Creates the entry on the first report and updates it in place later, which keeps its count
    // of writes.
    Device& device = devices[info->index];
    device.name = info->name ? info->name : "";
    // Decided at compile time, as pa_sink_info has no monitor_of_sink field.
    if constexpr (std::is_same_v<Info, pa_source_info>)
        device.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    // While a write is on the way, the value set here stays; onWritten asks for the server's value
    // when the last one is answered.
    if (device.writes == 0) {
        device.mute = info->mute != 0;
        device.volume = info->volume;
    }
}

void PulseAudioDevices::onServer(pa_context*, const pa_server_info* info, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    PulseAudioDevices& self = *request->self;
    // A null info means the request failed: the names known so far stay, and the request still
    // counts as answered.
    if (info) {
        self.defaultSink_ = info->default_sink_name ? info->default_sink_name : "";
        self.defaultSource_ = info->default_source_name ? info->default_source_name : "";
    }
    self.answeredLocked(request);
}

void PulseAudioDevices::onRecording(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    PulseAudioDevices& self = *request->self;
    if (eol != 0) {
        self.answeredLocked(request);
        return;
    }
    if (!info) return;
    Recording r{info->source, info->corked != 0, std::nullopt};
    if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
        char* end = nullptr;
        // The whole text must be a number from 1 to INT32_MAX: "1234" is taken, while "12ab", "0"
        // and an empty text leave the process unknown.
        const long value = std::strtol(pid, &end, 10);
        if (end && *end == '\0' && value > 0 && value <= INT32_MAX) r.processID = int32_t(value);
    }
    self.recordings_[info->index] = r;
}

void PulseAudioDevices::onWritten(pa_context*, int success, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    PulseAudioDevices& self = *request->self;
    // Copied first, because answeredLocked destroys the request.
    const Direction direction = request->direction;
    const uint32_t index = request->device;
    self.answeredLocked(request);
    // The device may have been removed while the write was on the way; there is then nothing to
    // bring up to date.
    Device* device = self.findLocked(index, direction);
    if (!device) return;
    // After two quick writes the count is 2: the first answer makes it 1 and reads nothing, the
    // second makes it 0 and reads the device again.
    if (device->writes > 0) --device->writes;
    // The server's own value is read again once nothing of ours is on the way: a refused write is undone.
    if (device->writes == 0 || !success) self.refreshLocked(direction, index);
}

// ---- The socket watch

void PulseAudioDevices::watchLocked() {
    // The nearest folder on the way to the socket that exists now.
    std::filesystem::path folder = std::filesystem::path(socket_).parent_path();
    // Should the folder be missing, its nearest existing parent is watched: for
    // "/run/x/pulse/native" without "pulse" that is "/run/x". Once "pulse" appears, onWatchEvent
    // calls this again and the watch moves down. The walk ends at the root.
    std::error_code ec;
    while (folder.has_relative_path() && !std::filesystem::is_directory(folder, ec))
        folder = folder.parent_path();
    const int watch =
        ::inotify_add_watch(watchFd_, folder.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    // inotify gives the same number for a folder already watched, so the old watch is removed only
    // when the new one differs. If adding failed, watch_ turns negative and retries go by the
    // timer.
    if (watch_ >= 0 && watch_ != watch) ::inotify_rm_watch(watchFd_, watch_);
    watch_ = watch;
}

void PulseAudioDevices::onWatchEvent() {
    // What the events say is not read: any of them leads to the same fresh look at the folder and
    // the socket.
    alignas(inotify_event) char buffer[4096];
    while (::read(watchFd_, buffer, sizeof buffer) > 0) {
    }
    // Moved before the socket is looked for: one created just before the new watch is then found
    // by the check, and one created later raises an event.
    watchLocked();
    if (context_ || !isSocket(socket_)) return;
    // A server has just come up: no need to wait out the retry.
    cancelTimer(retryTimer_);
    // A server that has just appeared starts again with the short waits.
    retry_ = options_.firstRetry;
    connectLocked();
}

// ---- Reads and writes from any thread

PulseAudioDevices::Device* PulseAudioDevices::findLocked(DeviceID device, Direction direction) {
    auto& devices = direction == Direction::output ? sinks_ : sources_;
    const auto found = devices.find(device);
    return found == devices.end() ? nullptr : &found->second;
}

bool PulseAudioDevices::isReady() {
    if (!loop_) return false;
    LoopLock lock(loop_);
    return ready_;
}

int PulseAudioDevices::connectionAttempts() {
    if (!loop_) return 0;
    LoopLock lock(loop_);
    return attempts_;
}

// The wait after the next failure: it has already been doubled when a try is pending, so it is not
// the time left on that timer.
std::chrono::milliseconds PulseAudioDevices::nextRetry() {
    if (!loop_) return {};
    LoopLock lock(loop_);
    return retry_;
}

// The server gives its default by name, so the index is looked up among the known devices. None
// when the name is empty or its device has not been reported yet.
std::optional<AudioDevices::DeviceID> PulseAudioDevices::defaultDevice(Direction direction) {
    if (!loop_) return std::nullopt;
    LoopLock lock(loop_);
    if (!ready_) return std::nullopt;
    const std::string& name = direction == Direction::output ? defaultSink_ : defaultSource_;
    if (name.empty()) return std::nullopt;
    for (const auto& [index, device] : direction == Direction::output ? sinks_ : sources_)
        if (device.name == name) return index;
    return std::nullopt;
}

std::optional<bool> PulseAudioDevices::mute(DeviceID device, Direction direction) {
    if (!loop_) return std::nullopt;
    LoopLock lock(loop_);
    const Device* d = ready_ ? findLocked(device, direction) : nullptr;
    if (!d) return std::nullopt;
    return d->mute;
}

// Every Pulse sink and source has a mute switch and a volume the client may set.
bool PulseAudioDevices::isMuteSettable(DeviceID device, Direction direction) {
    if (!loop_) return false;
    LoopLock lock(loop_);
    return ready_ && findLocked(device, direction);
}

bool PulseAudioDevices::isVolumeSettable(DeviceID device, Direction direction) {
    return isMuteSettable(device, direction);
}

// True means the write was sent, not that the server took it. The copy shows the new value at
// once, and a refusal is put right through onWritten.
bool PulseAudioDevices::setMute(DeviceID device, Direction direction, bool muted) {
    if (!loop_) return false;
    LoopLock lock(loop_);
    Device* d = ready_ ? findLocked(device, direction) : nullptr;
    if (!d) return false;
    Request* request = newRequestLocked(Asked::write, direction, device);
    pa_operation* operation =
        direction == Direction::output
            ? pa_context_set_sink_mute_by_index(context_, device, muted, onWritten, request)
            : pa_context_set_source_mute_by_index(context_, device, muted, onWritten, request);
    if (!sentLocked(operation, request)) return false;
    d->mute = muted;
    // Counting after the send is in time, since the answer cannot be handled while this thread
    // holds the lock.
    ++d->writes;
    return true;
}

// 1.0 stands for PA_VOLUME_NORM, and an amplified device reads above it. Channels at half and at
// full norm give 1.0. None when no valid volume is known.
std::optional<float> PulseAudioDevices::volume(DeviceID device, Direction direction) {
    if (!loop_) return std::nullopt;
    LoopLock lock(loop_);
    const Device* d = ready_ ? findLocked(device, direction) : nullptr;
    if (!d || !pa_cvolume_valid(&d->volume)) return std::nullopt;
    // The loudest channel, as the desktop's own volume slider shows it.
    return float(double(pa_cvolume_max(&d->volume)) / double(PA_VOLUME_NORM));
}

bool PulseAudioDevices::setVolume(DeviceID device, Direction direction, float level) {
    // Infinity, NaN and negative levels are refused here, as they have no meaningful conversion to
    // Pulse's unsigned volume.
    if (!std::isfinite(level) || level < 0 || !loop_) return false;
    LoopLock lock(loop_);
    Device* d = ready_ ? findLocked(device, direction) : nullptr;
    if (!d || !pa_cvolume_valid(&d->volume)) return false;
    // Worked on as a copy, so the known volume stays untouched if the request cannot be sent.
    pa_cvolume volume = d->volume;
    // Levels above 10 are cut to 10. With channels at full and half norm, a level of 0.5 makes the
    // target half the norm, and scaling gives a half and a quarter.
    const auto target = pa_volume_t(std::lround(std::min(double(level), 10.0) * double(PA_VOLUME_NORM)));
    // Scaling keeps the balance between the channels; a silent device has none left to keep.
    if (pa_cvolume_max(&volume) > PA_VOLUME_MUTED)
        pa_cvolume_scale(&volume, target);
    else
        pa_cvolume_set(&volume, volume.channels, target);
    Request* request = newRequestLocked(Asked::write, direction, device);
    pa_operation* operation =
        direction == Direction::output
            ? pa_context_set_sink_volume_by_index(context_, device, &volume, onWritten, request)
            : pa_context_set_source_volume_by_index(context_, device, &volume, onWritten, request);
    if (!sentLocked(operation, request)) return false;
    d->volume = volume;
    ++d->writes;
    return true;
}

// Gives one entry per running recording stream, so an application with two streams appears twice.
// A stream whose application cannot be named still counts, as an empty string.
std::vector<std::string> PulseAudioDevices::capturingApplications() {
    std::vector<std::optional<int32_t>> recording;
    if (loop_) {
        // Held only while the process numbers are copied; the lookups below run without it and do
        // not hold up the loop's thread.
        LoopLock lock(loop_);
        for (const auto& [index, r] : recordings_) {
            // A corked stream is paused and takes no sound.
            if (r.corked) continue;
            // A sink's monitor records what plays, not a microphone.
            const auto source = sources_.find(r.source);
            // A stream whose source is not known is kept, as nothing shows it to be a monitor.
            if (source != sources_.end() && source->second.monitor) continue;
            recording.push_back(r.processID);
        }
    }
    std::vector<std::string> out;
    for (const auto& pid : recording) {
        std::optional<std::string> id;
        if (pid && options_.processes) id = options_.processes->bundleID(*pid);
        out.push_back(id.value_or(std::string()));
    }
    return out;
}

} // namespace velto
