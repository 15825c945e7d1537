#include "platform/linux/dbus/PortalRemoteDesktop.h"

#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/VeltoLog.h"

#include <fmt/format.h>
#include <fstream>
#include <tuple>
#include <vector>

namespace velto {

namespace {

const Logger kLog{kMacSubsystem, "poster"};

constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Keep the permission until the user revokes it.
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kMonitorSource = 1;
// Tokens are short; anything longer in the file is not one of ours.
constexpr size_t kMaximumTokenLength = 4096;
// Events waiting for the portal to answer the one before; far more than a stalled second brings.
constexpr size_t kMaximumQueued = 4096;

std::string responseText(uint32_t response) {
    return response == 1 ? "the user declined" : fmt::format("the portal ended the request ({})", response);
}

// The first stream of a Start answer: a(ua{sv}), each a PipeWire node and its properties.
std::optional<PortalRemoteDesktop::Stream> firstStream(const PortalConnection::Results& results) {
    using Entry = sdbus::Struct<uint32_t, std::map<std::string, sdbus::Variant>>;
    const auto streams = resultValue<std::vector<Entry>>(results, "streams");
    if (!streams || streams->empty()) return std::nullopt;
    const auto& node = std::get<0>(streams->front());
    const auto& properties = std::get<1>(streams->front());
    PortalRemoteDesktop::Stream stream;
    stream.node = node;
    if (const auto size = resultValue<sdbus::Struct<int32_t, int32_t>>(properties, "size")) {
        stream.width = std::get<0>(*size);
        stream.height = std::get<1>(*size);
    }
    if (const auto position = resultValue<sdbus::Struct<int32_t, int32_t>>(properties, "position")) {
        stream.x = std::get<0>(*position);
        stream.y = std::get<1>(*position);
    }
    if (stream.width <= 0 || stream.height <= 0) return std::nullopt;
    return stream;
}

} // namespace

const char* PortalRemoteDesktop::name(State state) {
    switch (state) {
    case State::starting:
        return "starting";
    case State::started:
        return "started";
    case State::refused:
        return "refused";
    case State::closed:
        return "closed";
    case State::unavailable:
        return "unavailable";
    }
    return "unavailable";
}

PortalRemoteDesktop::PortalRemoteDesktop(Options options)
    : options_(std::move(options)) {
    connection_ = PortalConnection::open(options_.connection);
    if (!connection_) problem_ = "no session bus";
}

PortalRemoteDesktop::~PortalRemoteDesktop() {
    std::string session;
    sdbus::Slot watch;
    {
        std::lock_guard lock(mutex_);
        ++attempt_; // every answer still on its way is stale now
        if (state_ == State::started || state_ == State::starting) session = session_;
        watch = std::move(closedWatch_);
    }
    setObserver(nullptr);
    if (connection_ && !session.empty()) connection_->closeSession(session);
    watch.reset();
    connection_.reset();
}

void PortalRemoteDesktop::setObserver(std::function<void(State)> observer) {
    std::lock_guard calling(observerMutex_);
    observer_ = std::move(observer);
}

void PortalRemoteDesktop::tellObserver(State state) {
    std::lock_guard calling(observerMutex_);
    if (observer_) observer_(state);
}

PortalRemoteDesktop::State PortalRemoteDesktop::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

uint32_t PortalRemoteDesktop::devices() const {
    std::lock_guard lock(mutex_);
    return state_ == State::started ? devices_ : 0;
}

uint32_t PortalRemoteDesktop::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

std::optional<PortalRemoteDesktop::Stream> PortalRemoteDesktop::stream() const {
    std::lock_guard lock(mutex_);
    return state_ == State::started ? stream_ : std::nullopt;
}

std::string PortalRemoteDesktop::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

void PortalRemoteDesktop::becomeLocked(State state, std::string problem, std::unique_lock<std::mutex>& lock) {
    state_ = state;
    problem_ = std::move(problem);
    if (state != State::started) {
        devices_ = 0;
        stream_.reset();
    }
    const std::string line = problem_.empty()
                                 ? fmt::format("remote desktop portal: {}", name(state))
                                 : fmt::format("remote desktop portal: {} ({})", name(state), problem_);
    lock.unlock();
    kLog(line);
    tellObserver(state);
    lock.lock();
}

void PortalRemoteDesktop::fail(uint64_t attempt, State state, std::string problem) {
    std::unique_lock lock(mutex_);
    if (attempt != attempt_) return;
    becomeLocked(state, std::move(problem), lock);
}

void PortalRemoteDesktop::start() {
    std::unique_lock lock(mutex_);
    if (state_ == State::starting || state_ == State::started) return;
    if (!connection_) {
        becomeLocked(State::unavailable, "no session bus", lock);
        return;
    }
    const uint64_t attempt = ++attempt_;
    session_.clear();
    // Dropped once unlocked: dropping a watch takes the bus's lock, which the bus holds while its handlers
    // take this one.
    sdbus::Slot oldWatch = std::move(closedWatch_);
    notifyFailed_ = false;
    becomeLocked(State::starting, {}, lock);
    lock.unlock();
    oldWatch.reset();
    // The version says whether the portal is there at all and whether it can keep the consent.
    connection_->readProperty(
        kRemoteDesktop, "version",
        [this, attempt](std::optional<sdbus::Variant> value, const std::string& error) {
            if (!value || !value->containsValueOfType<uint32_t>())
                return fail(attempt, State::unavailable, error.empty() ? "no version" : error);
            {
                std::lock_guard lock(mutex_);
                if (attempt != attempt_) return;
                version_ = value->get<uint32_t>();
            }
            if (!options_.askForScreen) return createSession(attempt);
            connection_->readProperty(
                kScreenCast, "version",
                [this, attempt](std::optional<sdbus::Variant> screen, const std::string&) {
                    {
                        std::lock_guard lock(mutex_);
                        if (attempt != attempt_) return;
                        screenCast_ = screen.has_value();
                    }
                    createSession(attempt);
                });
        });
}

void PortalRemoteDesktop::createSession(uint64_t attempt) {
    const std::string token = connection_->newToken();
    const std::string expected = connection_->sessionPath(token);
    PortalConnection::Results options;
    options["session_handle_token"] = sdbus::Variant(token);
    connection_->request(
        kRemoteDesktop, "CreateSession", {}, std::move(options),
        [this, attempt, expected](uint32_t response, const PortalConnection::Results& results) {
            if (response != 0) return fail(attempt, State::refused, responseText(response));
            // Written as a string by some portals and as an object path by others.
            std::string session = expected;
            if (auto text = resultValue<std::string>(results, "session_handle"))
                session = *text;
            else if (auto path = resultValue<sdbus::ObjectPath>(results, "session_handle"))
                session = *path;
            {
                std::lock_guard lock(mutex_);
                if (attempt != attempt_) return;
                session_ = session;
                closedWatch_ = connection_->watchClosed(session, [this, attempt] {
                    std::unique_lock lock(mutex_);
                    // A refused start closes the session too; refused it stays.
                    if (attempt != attempt_ || (state_ != State::started && state_ != State::starting))
                        return;
                    const State was = state_;
                    becomeLocked(State::closed, was == State::started ? "" : "before consent", lock);
                });
            }
            selectDevices(attempt, session);
        },
        [this, attempt](const std::string& error) { fail(attempt, State::unavailable, error); });
}

void PortalRemoteDesktop::selectDevices(uint64_t attempt, const std::string& session) {
    PortalConnection::Results options;
    options["types"] = sdbus::Variant(kKeyboard | kPointer);
    if (version() >= 2) {
        options["persist_mode"] = sdbus::Variant(kPersistUntilRevoked);
        if (auto token = storedToken()) options["restore_token"] = sdbus::Variant(*token);
    }
    connection_->request(
        kRemoteDesktop, "SelectDevices", [session](sdbus::MethodCall& m) { m << sdbus::ObjectPath(session); },
        std::move(options),
        [this, attempt, session](uint32_t response, const PortalConnection::Results&) {
            if (response != 0) return fail(attempt, State::refused, responseText(response));
            bool screen;
            {
                std::lock_guard lock(mutex_);
                screen = screenCast_;
            }
            if (screen)
                selectScreen(attempt, session);
            else
                startSession(attempt, session);
        },
        [this, attempt](const std::string& error) { fail(attempt, State::refused, error); });
}

void PortalRemoteDesktop::selectScreen(uint64_t attempt, const std::string& session) {
    PortalConnection::Results options;
    options["types"] = sdbus::Variant(kMonitorSource);
    options["multiple"] = sdbus::Variant(false);
    // Without a screen the session still posts; only aims become relative.
    auto next = [this, attempt, session] { startSession(attempt, session); };
    connection_->request(
        kScreenCast, "SelectSources", [session](sdbus::MethodCall& m) { m << sdbus::ObjectPath(session); },
        std::move(options), [next](uint32_t, const PortalConnection::Results&) { next(); },
        [next](const std::string& error) {
            kLog("remote desktop portal: no screen to aim at (" + error + ")");
            next();
        });
}

void PortalRemoteDesktop::startSession(uint64_t attempt, const std::string& session) {
    connection_->request(
        kRemoteDesktop, "Start",
        [session](sdbus::MethodCall& m) { m << sdbus::ObjectPath(session) << std::string(); }, {},
        [this, attempt, session](uint32_t response, const PortalConnection::Results& results) {
            // The portal closes a session whose start was refused.
            if (response != 0) return fail(attempt, State::refused, responseText(response));
            started(attempt, session, results);
        },
        [this, attempt](const std::string& error) { fail(attempt, State::refused, error); });
}

void PortalRemoteDesktop::started(uint64_t attempt, const std::string& session,
                                  const PortalConnection::Results& results) {
    const uint32_t devices = resultValue<uint32_t>(results, "devices").value_or(0);
    if (auto token = resultValue<std::string>(results, "restore_token")) storeToken(*token);
    std::unique_lock lock(mutex_);
    if (attempt != attempt_ || session != session_ || state_ != State::starting) return;
    devices_ = devices;
    stream_ = firstStream(results);
    std::string granted = fmt::format("devices {}{}{}", devices & kPointer ? "pointer" : "",
                                      (devices & kPointer) && (devices & kKeyboard) ? "+" : "",
                                      devices & kKeyboard ? "keyboard" : "");
    if (!(devices & (kPointer | kKeyboard))) granted = "no devices";
    granted += stream_ ? fmt::format(", screen {}x{}", stream_->width, stream_->height) : ", relative aims";
    state_ = State::started;
    problem_.clear();
    lock.unlock();
    kLog("remote desktop portal: started (" + granted + ")");
    tellObserver(State::started);
}

std::optional<std::string> PortalRemoteDesktop::storedToken() const {
    if (!options_.tokenFile) return std::nullopt;
    std::ifstream in(*options_.tokenFile);
    std::string token;
    if (!in || !std::getline(in, token) || token.empty() || token.size() > kMaximumTokenLength)
        return std::nullopt;
    return token;
}

void PortalRemoteDesktop::storeToken(const std::string& token) const {
    if (!options_.tokenFile || token.empty() || token.size() > kMaximumTokenLength) return;
    if (const int error = writePrivateFile(*options_.tokenFile, token + "\n"); error != 0)
        kLog(fmt::format("remote desktop portal: cannot keep the restore token (errno {})", error));
}

std::optional<std::string> PortalRemoteDesktop::sessionFor(uint32_t device) {
    std::lock_guard lock(mutex_);
    if (state_ != State::started || !(devices_ & device)) return std::nullopt;
    return session_;
}

void PortalRemoteDesktop::notify(uint32_t device, const char* method,
                                 const PortalConnection::Results& options,
                                 PortalConnection::ArgumentWriter arguments) {
    const auto session = sessionFor(device);
    if (!session) return;
    {
        std::lock_guard lock(queueMutex_);
        if (queue_.size() >= kMaximumQueued) {
            if (!notifyFailed_.exchange(true)) kLog("remote desktop portal: the portal stopped answering");
            return;
        }
        queue_.push_back({*session, method, options, std::move(arguments)});
        if (sending_) return;
        sending_ = true;
    }
    sendNext();
}

void PortalRemoteDesktop::sendNext() {
    // A call that fails at once answers inside sendOne(): loop here rather than recurse once per event.
    static thread_local bool sending = false;
    static thread_local bool again = false;
    if (sending) {
        again = true;
        return;
    }
    do {
        again = false;
        sending = true;
        sendOne();
        sending = false;
    } while (again);
}

void PortalRemoteDesktop::sendOne() {
    Notification next;
    {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) {
            sending_ = false;
            return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
    }
    // The frontend handles calls on a pool of threads, so two calls in flight can reach the desktop in either
    // order: the next goes out once the last is answered.
    auto done = [this, method = next.method](const std::string& error) {
        if (!error.empty() && !notifyFailed_.exchange(true))
            kLog("remote desktop portal: " + method + " refused: " + error);
        sendNext();
    };
    connection_->call(
        kRemoteDesktop, next.method,
        [&](sdbus::MethodCall& m) {
            m << sdbus::ObjectPath(next.session) << next.options;
            next.arguments(m);
        },
        done, PortalConnection::Reply::always);
}

void PortalRemoteDesktop::pointerMotion(double dx, double dy) {
    notify(kPointer, "NotifyPointerMotion", {}, [=](sdbus::MethodCall& m) { m << dx << dy; });
}

void PortalRemoteDesktop::pointerMotionAbsolute(uint32_t stream, double x, double y) {
    notify(kPointer, "NotifyPointerMotionAbsolute", {}, [=](sdbus::MethodCall& m) { m << stream << x << y; });
}

void PortalRemoteDesktop::pointerButton(int32_t evdevButton, bool pressed) {
    notify(kPointer, "NotifyPointerButton", {},
           [=](sdbus::MethodCall& m) { m << evdevButton << uint32_t(pressed); });
}

void PortalRemoteDesktop::pointerAxis(double dx, double dy, bool finish) {
    PortalConnection::Results options;
    if (finish) options["finish"] = sdbus::Variant(true);
    notify(kPointer, "NotifyPointerAxis", options, [=](sdbus::MethodCall& m) { m << dx << dy; });
}

void PortalRemoteDesktop::pointerAxisDiscrete(uint32_t axis, int32_t steps) {
    notify(kPointer, "NotifyPointerAxisDiscrete", {}, [=](sdbus::MethodCall& m) { m << axis << steps; });
}

void PortalRemoteDesktop::keyboardKeycode(int32_t evdevKey, bool pressed) {
    notify(kKeyboard, "NotifyKeyboardKeycode", {},
           [=](sdbus::MethodCall& m) { m << evdevKey << uint32_t(pressed); });
}

} // namespace velto
