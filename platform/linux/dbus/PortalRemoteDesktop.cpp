#include "platform/linux/dbus/PortalRemoteDesktop.h"

#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/dbus/PortalFrontendProgram.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sstream>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace velto {

namespace {

const Logger kLog{kMacSubsystem, "poster"};

constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRemoteDesktopImpl = "org.freedesktop.impl.portal.RemoteDesktop";
// Keep the permission until the user revokes it.
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kMonitorSource = 1;
// Tokens are short; anything longer in the file is not one of ours.
constexpr size_t kMaximumTokenLength = 4096;
// Events waiting for the portal to answer the one before; far more than a stalled second brings.
constexpr size_t kMaximumQueued = 4096;
// How long the end waits for the desktop to answer the releases of what it holds down.
constexpr std::chrono::milliseconds kReleaseBound{1000};

std::string responseText(uint32_t response) {
    return response == 1 ? "the user declined"
                         : fmt::format("the portal could not do it (response {})", response);
}

// A call the portal did not answer, or could not be reached for: asking again later may work.
bool isNoAnswer(const std::string& error) {
    for (const char* name :
         {"org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Timeout",
          "org.freedesktop.DBus.Error.TimedOut", "org.freedesktop.DBus.Error.Disconnected"})
        if (error.starts_with(name)) return true;
    return false;
}

// What a Notify call gets once the frontend has forgotten the session (it restarted, or closed it).
bool isInvalidSession(const std::string& error) {
    return error.starts_with("org.freedesktop.DBus.Error.AccessDenied") &&
           error.find("Invalid session") != std::string::npos;
}

std::vector<std::string> splitList(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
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
    if (!connection_) {
        problem_ = "no session bus";
        return;
    }
    ownerWatches_.push_back(connection_->watchOwner(
        options_.connection.portalName, [this](const std::string& oldOwner, const std::string& newOwner) {
            ownerChanged(options_.connection.portalName, true, oldOwner, newOwner);
        }));
    for (const auto& backend : options_.desktopBackends)
        ownerWatches_.push_back(connection_->watchOwner(
            backend, [this, backend](const std::string& oldOwner, const std::string& newOwner) {
                ownerChanged(backend, false, oldOwner, newOwner);
            }));
    // Owned by this object: the destructor stops and joins it before anything else goes.
    boundThread_ = std::thread([this] { watchBound(); });
}

PortalRemoteDesktop::~PortalRemoteDesktop() {
    asking_.request_stop();
    {
        std::unique_lock lock(queueMutex_);
        letGo_ = true;
        // Input still queued is stale now: what goes out is the release of everything the desktop holds down,
        // then the closes of sessions already replaced, and the session is closed only once those are
        // answered.
        std::deque<Notification> closes;
        for (auto& next : queue_)
            if (next.closesSession) closes.push_back(std::move(next));
        queue_.clear();
        for (const auto& held : down_)
            queueReleasesLocked(held.first);
        std::move(closes.begin(), closes.end(), std::back_inserter(queue_));
        const bool start = !sending_ && !queue_.empty();
        if (start) sending_ = true;
        lock.unlock();
        if (start) sendNext();
        lock.lock();
        sendingEnded_.wait_for(lock, kReleaseBound, [this] { return !sending_; });
        // Nothing more goes out and nothing starts from here on: a reply handler still running on the bus's
        // thread finds the queue stopped instead of a connection on its way out.
        sendingStopped_ = true;
        queue_.clear();
    }
    std::string session;
    std::string kept;
    std::optional<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        ++attempt_; // every answer still on its way is stale now
        if (state_ == State::started || state_ == State::starting) session = session_;
        if (kept_) kept = kept_->session;
        pending = takePendingLocked();
        if (pending && !pending->session.empty()) session = pending->session;
        answerDeadline_.reset();
    }
    boundChanged_.notify_all();
    if (boundThread_.joinable()) boundThread_.join();
    setObserver(nullptr);
    if (!connection_) return;
    // Closed while the bus's thread still runs: it brings the answers this waits for. The request first, so
    // that its dialog goes.
    if (pending) connection_->closeRequest(pending->request);
    for (const auto& path : {session, kept})
        if (!path.empty()) connection_->closeSession(path);
    // Then the bus's thread ends; only after that do the watches and the connection go.
    connection_->stop();
    std::vector<sdbus::Slot> watches;
    {
        std::lock_guard lock(mutex_);
        watches = std::move(staleWatches_);
        watches.push_back(std::move(closedWatch_));
        if (kept_) watches.push_back(std::move(kept_->watch));
        kept_.reset();
    }
    watches.clear();
    ownerWatches_.clear();
    connection_.reset();
}

std::vector<std::string>
PortalRemoteDesktop::desktopBackendsFor(const std::vector<std::filesystem::path>& folders,
                                        const std::string& currentDesktop) {
    std::vector<std::string> desktops;
    for (const auto& name : splitList(currentDesktop, ':'))
        desktops.push_back(lowered(name));
    std::vector<std::string> backends;
    for (const auto& folder : folders) {
        for (const auto& backend : PortalBackendChoice::backendsIn(folder, {})) {
            const bool remote = std::ranges::count(backend.interfaces, kRemoteDesktopImpl) > 0;
            const bool here = std::ranges::any_of(backend.useIn, [&](const std::string& d) {
                return std::ranges::count(desktops, lowered(d)) > 0;
            });
            if (remote && here && std::ranges::count(backends, backend.busName) == 0)
                backends.push_back(backend.busName);
        }
    }
    return backends;
}

std::optional<double>
PortalRemoteDesktop::smoothVerticalSign(const PortalBackendChoice& backends,
                                        const std::vector<PortalBackendChoice::Frontend>& frontends) {
    // KDE's backend negates the vertical value of NotifyPointerAxis before KWin's fake input takes it
    // (checked with Plasma 5.27); its wheel steps and horizontal value go as sent, and so does everything
    // through GNOME's.
    std::optional<double> sign;
    for (const auto& frontend : frontends) {
        const double each =
            backends.backendFor(kRemoteDesktopImpl, frontend) == "org.freedesktop.impl.portal.desktop.kde"
                ? -1.0
                : 1.0;
        if (sign && *sign != each) return std::nullopt;
        sign = each;
    }
    return sign;
}

void PortalRemoteDesktop::setObserver(std::function<void(State)> observer) {
    observer_.set(std::move(observer));
}

void PortalRemoteDesktop::tellObserver(State state) {
    observer_.call(state);
}

PortalRemoteDesktop::State PortalRemoteDesktop::state() const {
    std::lock_guard lock(mutex_);
    return kept_ ? State::started : state_;
}

PortalRemoteDesktop::Cause PortalRemoteDesktop::cause() const {
    std::lock_guard lock(mutex_);
    return cause_;
}

bool PortalRemoteDesktop::askingAgain() const {
    std::lock_guard lock(mutex_);
    return kept_.has_value();
}

std::string PortalRemoteDesktop::session() const {
    std::lock_guard lock(mutex_);
    if (kept_) return kept_->session;
    return state_ == State::started ? session_ : std::string();
}

uint32_t PortalRemoteDesktop::devices() const {
    std::lock_guard lock(mutex_);
    if (kept_) return kept_->devices;
    return state_ == State::started ? devices_ : 0;
}

uint32_t PortalRemoteDesktop::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

std::string PortalRemoteDesktop::frontend() const {
    std::lock_guard lock(mutex_);
    return frontend_;
}

std::optional<PortalRemoteDesktop::Stream> PortalRemoteDesktop::stream() const {
    std::lock_guard lock(mutex_);
    if (kept_) return kept_->stream;
    return state_ == State::started ? stream_ : std::nullopt;
}

std::string PortalRemoteDesktop::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

void PortalRemoteDesktop::askWhenThePortalAppears(bool ask) {
    std::lock_guard lock(mutex_);
    askWhenThePortalAppears_ = ask;
}

void PortalRemoteDesktop::becomeLocked(State state, Cause cause, std::string problem,
                                       std::unique_lock<std::mutex>& lock) {
    if (kept_ && state != State::starting) return keepLocked(state, std::move(problem), lock);
    state_ = state;
    cause_ = cause;
    problem_ = std::move(problem);
    if (state != State::starting) answerDeadline_.reset();
    if (state != State::started) {
        devices_ = 0;
        stream_.reset();
    }
    const std::string line = problem_.empty()
                                 ? fmt::format("remote desktop portal: {}", name(state))
                                 : fmt::format("remote desktop portal: {} ({})", name(state), problem_);
    const bool ended = state != State::started && !kept_;
    const State told = kept_ ? State::started : state;
    lock.unlock();
    if (ended) {
        // What was queued for the session that ended goes nowhere: not to it, nor to the next one. The
        // desktop let go of what it held. A replaced session on its way out still has its releases and its
        // close sent.
        std::lock_guard queue(queueMutex_);
        std::set<std::string> leaving;
        for (const auto& next : queue_)
            if (next.closesSession) leaving.insert(next.session);
        std::erase_if(queue_, [&](const Notification& next) { return !leaving.contains(next.session); });
        std::erase_if(down_, [&](const auto& held) { return !leaving.contains(held.first); });
    }
    boundChanged_.notify_all();
    kLog(line);
    tellObserver(told);
    lock.lock();
}

void PortalRemoteDesktop::keepLocked(State state, std::string problem, std::unique_lock<std::mutex>& lock) {
    Kept kept = std::move(*kept_);
    kept_.reset();
    // The new set-up is given up: its request, if the portal has not answered it, and its session.
    auto dropped = takePendingLocked();
    if (!session_.empty()) dropped = Pending{dropped ? dropped->request : std::string(), session_};
    staleWatches_.push_back(std::move(closedWatch_));
    ++attempt_; // whatever the new set-up still hears is stale
    session_ = std::move(kept.session);
    devices_ = kept.devices;
    stream_ = std::move(kept.stream);
    closedWatch_ = std::move(kept.watch);
    state_ = State::started;
    cause_ = Cause::none;
    problem_.clear();
    answerDeadline_.reset();
    const std::string line =
        fmt::format("remote desktop portal: {}{}; the session without the keyboard goes on", name(state),
                    problem.empty() ? std::string() : " (" + problem + ")");
    lock.unlock();
    // The new set-up's session, if it got that far, shares nothing any more.
    giveUpLater(dropped);
    boundChanged_.notify_all();
    kLog(line);
    tellObserver(State::started);
    lock.lock();
}

void PortalRemoteDesktop::fail(uint64_t attempt, State state, Cause cause, std::string problem) {
    std::unique_lock lock(mutex_);
    if (attempt != attempt_) return;
    // A call the portal let run out may still reach it and put a dialog up: the set-up is given up (beside a
    // kept session, by keepLocked).
    std::optional<Pending> abandoned;
    if (!kept_) abandoned = takePendingLocked();
    becomeLocked(state, cause, std::move(problem), lock);
    lock.unlock();
    giveUpLater(abandoned);
}

std::optional<PortalRemoteDesktop::Pending> PortalRemoteDesktop::takePendingLocked() {
    auto pending = std::move(pending_);
    pending_.reset();
    return pending;
}

void PortalRemoteDesktop::giveUpLater(const std::optional<Pending>& setUp) {
    if (!setUp || !connection_) return;
    // The request first: closing it takes its dialog down, and the frontend ends the session once the desktop
    // answers it; closing the session alone leaves the dialog up.
    if (!setUp->request.empty()) connection_->closeRequestLater(setUp->request);
    if (!setUp->session.empty()) connection_->closeSessionLater(setUp->session);
}

std::optional<std::string> PortalRemoteDesktop::beginRequest(uint64_t attempt, const std::string& session) {
    std::lock_guard lock(mutex_);
    if (attempt != attempt_) return std::nullopt;
    const std::string token = connection_->newToken();
    pending_ = Pending{connection_->requestPath(token), session};
    return token;
}

void PortalRemoteDesktop::endRequest(uint64_t attempt) {
    std::lock_guard lock(mutex_);
    if (attempt == attempt_) pending_.reset();
}

void PortalRemoteDesktop::noteFrontend(uint64_t attempt, uint32_t version,
                                       const std::optional<std::string>& program) {
    const std::string frontend = program ? fmt::format("{}, RemoteDesktop version {}", *program, version)
                                         : fmt::format("RemoteDesktop version {}", version);
    std::unique_lock lock(mutex_);
    if (attempt != attempt_ || frontend == frontend_) return;
    frontend_ = frontend;
    const State told = kept_ ? State::started : state_;
    lock.unlock();
    kLog("remote desktop portal: served by " + frontend);
    tellObserver(told);
}

void PortalRemoteDesktop::learnBackend(uint64_t attempt, uint32_t version, std::function<void()> then) {
    if (!options_.backends) {
        noteFrontend(attempt, version, std::nullopt);
        return then();
    }
    auto learn = [this, attempt, version, then](sdbus::MethodReply* reply, const std::string&) {
        uint32_t pid = 0;
        if (reply) *reply >> pid;
        {
            std::lock_guard lock(mutex_);
            if (attempt != attempt_) return;
        }
        // Run on the bus's thread: the program answers at once, within its bound, or the end stops it.
        const auto program = PortalFrontendProgram::versionOf(pid_t(pid), asking_.get_token());
        if (asking_.stop_requested()) return;
        noteFrontend(attempt, version, program);
        std::vector<PortalBackendChoice::Frontend> frontends;
        if (!program)
            frontends = PortalBackendChoice::Frontend::withRemoteDesktop(version);
        else if (const auto frontend = PortalBackendChoice::Frontend::ofVersion(*program))
            frontends = {*frontend};
        const auto sign = smoothVerticalSign(*options_.backends, frontends);
        smoothVerticalSign_ = sign.value_or(1.0);
        const Scrolling now = !sign ? Scrolling::unknown : *sign < 0 ? Scrolling::turned : Scrolling::asSent;
        if (scrolling_.exchange(now) != now) {
            if (now == Scrolling::turned)
                say("remote desktop portal: the desktop's backend turns smooth vertical scrolling around; "
                    "it is sent turned, so that it arrives as meant");
            else if (now == Scrolling::unknown)
                say(fmt::format("remote desktop portal: which desktop backend serves it cannot be told ({}); "
                                "smooth scrolling is sent as it is, and may arrive reversed",
                                program ? *program
                                        : fmt::format("its frontend does not say its version, RemoteDesktop "
                                                      "version {}",
                                                      version)));
        }
        then();
    };
    connection_->callOn(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        [name = options_.connection.portalName](sdbus::MethodCall& m) { m << name; }, learn);
}

void PortalRemoteDesktop::say(const std::string& line) const {
    kLog(line);
    if (options_.note) options_.note(line);
}

void PortalRemoteDesktop::failed(uint64_t attempt, const std::string& error) {
    fail(attempt, State::unavailable, isNoAnswer(error) ? Cause::noAnswer : Cause::unsupported, error);
}

void PortalRemoteDesktop::answered(uint64_t attempt, uint32_t response) {
    // 1 is the user's no; anything else is the portal not managing, which the user cannot change.
    if (response == 1)
        fail(attempt, State::refused, Cause::declined, responseText(response));
    else
        fail(attempt, State::unavailable, Cause::unsupported, responseText(response));
}

void PortalRemoteDesktop::start() {
    std::unique_lock lock(mutex_);
    if (closing_) return;
    const bool overdue = state_ == State::starting && cause_ == Cause::noAnswer;
    const bool keyboardMissing = state_ == State::started && !(devices_ & kKeyboard);
    if ((state_ == State::starting && !overdue) || (state_ == State::started && !keyboardMissing)) return;
    if (!connection_) {
        becomeLocked(State::unavailable, Cause::unsupported, "no session bus", lock);
        return;
    }
    // A dialog nobody answers makes way (its request is closed, which takes it down); a grant without the
    // keyboard goes on until the new answer.
    std::optional<Pending> previous = takePendingLocked();
    if (keyboardMissing)
        kept_ = Kept{session_, devices_, stream_, std::move(closedWatch_)};
    else if (overdue && !session_.empty())
        previous = Pending{previous ? previous->request : std::string(), session_};
    if (!overdue) previous.reset();
    const uint64_t attempt = ++attempt_;
    session_.clear();
    // Dropped once unlocked: dropping a watch takes the bus's lock, which the bus holds while its handlers
    // take this one.
    std::vector<sdbus::Slot> oldWatches = std::move(staleWatches_);
    staleWatches_.clear();
    oldWatches.push_back(std::move(closedWatch_));
    notifyFailed_ = false;
    answerDeadline_ = std::chrono::steady_clock::now() + options_.answerBound;
    becomeLocked(State::starting, Cause::none, {}, lock);
    lock.unlock();
    oldWatches.clear();
    giveUpLater(previous);
    // The version says whether the portal is there at all and whether it can keep the consent.
    connection_->readProperty(
        kRemoteDesktop, "version",
        [this, attempt](std::optional<sdbus::Variant> value, const std::string& error) {
            if (!value) return failed(attempt, error);
            if (!value->containsValueOfType<uint32_t>())
                return fail(attempt, State::unavailable, Cause::unsupported, "no version");
            {
                std::lock_guard lock(mutex_);
                if (attempt != attempt_) return;
                version_ = value->get<uint32_t>();
            }
            learnBackend(attempt, value->get<uint32_t>(), [this, attempt] {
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
        });
}

void PortalRemoteDesktop::watchBound() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        if (!answerDeadline_) {
            boundChanged_.wait(lock);
            continue;
        }
        const auto deadline = *answerDeadline_;
        boundChanged_.wait_until(lock, deadline);
        if (closing_ || !answerDeadline_ || std::chrono::steady_clock::now() < *answerDeadline_) continue;
        answerDeadline_.reset();
        if (state_ != State::starting || cause_ != Cause::none) continue;
        // Still starting: the dialog may be open somewhere, and its answer still counts, but the user may
        // also ask again.
        cause_ = Cause::noAnswer;
        problem_ = fmt::format("no answer after {} s", options_.answerBound.count() / 1000.0);
        const std::string line = "remote desktop portal: starting (" + problem_ + ")";
        const State told = kept_ ? State::started : State::starting;
        lock.unlock();
        kLog(line);
        tellObserver(told);
        lock.lock();
    }
}

void PortalRemoteDesktop::ownerChanged(const std::string& name, bool frontend, const std::string& oldOwner,
                                       const std::string& newOwner) {
    std::unique_lock lock(mutex_);
    if (closing_) return;
    if (!oldOwner.empty() && (state_ == State::started || state_ == State::starting)) {
        // A frontend that restarts has forgotten every session; a desktop backend that went took the
        // desktop's side of it along, though the frontend still takes our calls for it. Without a session
        // yet, nothing was answered: the portal's return asks again.
        ++attempt_;
        const std::string session = session_;
        // A session kept while the user is asked again went the same way.
        std::string kept;
        if (kept_) {
            kept = kept_->session;
            staleWatches_.push_back(std::move(kept_->watch));
            kept_.reset();
        }
        const auto pending = takePendingLocked();
        if (session.empty() && kept.empty())
            becomeLocked(State::unavailable, Cause::noAnswer, name + " left the bus", lock);
        else
            becomeLocked(State::closed, Cause::portalStopped, name + " left the bus", lock);
        lock.unlock();
        // A frontend that went took its requests along; calling it would only start it again.
        if (!frontend) {
            if (pending && !pending->request.empty()) connection_->closeRequestLater(pending->request);
            for (const auto& path : {session, kept})
                if (!path.empty()) connection_->closeSessionLater(path);
        }
        lock.lock();
    }
    if (frontend && !newOwner.empty() && state_ == State::unavailable && askWhenThePortalAppears_) {
        lock.unlock();
        kLog("remote desktop portal: the portal is on the bus again, asking again");
        start();
    }
}

void PortalRemoteDesktop::sessionEnded(const std::string& session, Cause cause, std::string problem) {
    std::unique_lock lock(mutex_);
    if (closing_) return;
    if (kept_ && session == kept_->session) {
        // The session kept while the user is asked again ended: what is asked goes on alone.
        staleWatches_.push_back(std::move(kept_->watch));
        kept_.reset();
        if (problem.empty()) problem = "the session without the keyboard ended";
        becomeLocked(State::starting, cause_, std::move(problem), lock);
        return;
    }
    if (session != session_ || (state_ != State::started && state_ != State::starting)) return;
    ++attempt_;
    // Ended while its start was asked: the dialog is for nothing now.
    const auto pending = takePendingLocked();
    becomeLocked(State::closed, cause, std::move(problem), lock);
    lock.unlock();
    if (pending) giveUpLater(Pending{pending->request, {}});
}

void PortalRemoteDesktop::createSession(uint64_t attempt) {
    const std::string token = connection_->newToken();
    const std::string expected = connection_->sessionPath(token);
    const auto handle = beginRequest(attempt, expected);
    if (!handle) return;
    PortalConnection::Results options;
    options["session_handle_token"] = sdbus::Variant(token);
    options["handle_token"] = sdbus::Variant(*handle);
    connection_->request(
        kRemoteDesktop, "CreateSession", {}, std::move(options),
        [this, attempt, expected](uint32_t response, const PortalConnection::Results& results) {
            endRequest(attempt);
            if (response != 0) return answered(attempt, response);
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
                closedWatch_ = connection_->watchClosed(session, [this, session] {
                    // A refused start closes the session too; refused it stays.
                    sessionEnded(session, Cause::endedByDesktop, {});
                });
            }
            selectDevices(attempt, session);
        },
        [this, attempt](const std::string& error) { failed(attempt, error); });
}

void PortalRemoteDesktop::selectDevices(uint64_t attempt, const std::string& session) {
    PortalConnection::Results options;
    options["types"] = sdbus::Variant(kKeyboard | kPointer);
    if (version() >= 2) {
        options["persist_mode"] = sdbus::Variant(kPersistUntilRevoked);
        if (auto token = storedToken()) options["restore_token"] = sdbus::Variant(*token);
    }
    const auto handle = beginRequest(attempt, session);
    if (!handle) return;
    options["handle_token"] = sdbus::Variant(*handle);
    connection_->request(
        kRemoteDesktop, "SelectDevices", [session](sdbus::MethodCall& m) { m << sdbus::ObjectPath(session); },
        std::move(options),
        [this, attempt, session](uint32_t response, const PortalConnection::Results&) {
            endRequest(attempt);
            if (response != 0) return answered(attempt, response);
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
        [this, attempt](const std::string& error) { failed(attempt, error); });
}

void PortalRemoteDesktop::selectScreen(uint64_t attempt, const std::string& session) {
    PortalConnection::Results options;
    options["types"] = sdbus::Variant(kMonitorSource);
    options["multiple"] = sdbus::Variant(false);
    const auto handle = beginRequest(attempt, session);
    if (!handle) return;
    options["handle_token"] = sdbus::Variant(*handle);
    // Without a screen the session still posts; only aims become relative.
    auto next = [this, attempt, session] { startSession(attempt, session); };
    connection_->request(
        kScreenCast, "SelectSources", [session](sdbus::MethodCall& m) { m << sdbus::ObjectPath(session); },
        std::move(options),
        [this, attempt, next](uint32_t, const PortalConnection::Results&) {
            endRequest(attempt);
            next();
        },
        [next](const std::string& error) {
            kLog("remote desktop portal: no screen to aim at (" + error + ")");
            next();
        });
}

void PortalRemoteDesktop::startSession(uint64_t attempt, const std::string& session) {
    const std::string parent = options_.parentWindow ? options_.parentWindow() : std::string();
    const auto handle = beginRequest(attempt, session);
    if (!handle) return;
    PortalConnection::Results options;
    options["handle_token"] = sdbus::Variant(*handle);
    connection_->request(
        kRemoteDesktop, "Start",
        [session, parent](sdbus::MethodCall& m) { m << sdbus::ObjectPath(session) << parent; },
        std::move(options),
        [this, attempt, session](uint32_t response, const PortalConnection::Results& results) {
            endRequest(attempt);
            // The portal closes a session whose start was refused.
            if (response != 0) return answered(attempt, response);
            started(attempt, session, results);
        },
        [this, attempt](const std::string& error) { failed(attempt, error); });
}

void PortalRemoteDesktop::started(uint64_t attempt, const std::string& session,
                                  const PortalConnection::Results& results) {
    const uint32_t devices = resultValue<uint32_t>(results, "devices").value_or(0);
    if (auto token = resultValue<std::string>(results, "restore_token")) storeToken(*token);
    std::unique_lock lock(mutex_);
    if (attempt != attempt_ || session != session_ || state_ != State::starting) return;
    if (!(devices & kPointer)) {
        // Shared, but no remote control: GNOME's dialog does that when its "Allow remote interaction"
        // switch is left off. Not consent; the session goes, so that the screen is not shared for nothing
        // (a kept session going on closes it itself).
        const bool keeping = kept_.has_value();
        becomeLocked(State::refused, Cause::noPointer,
                     fmt::format("the desktop granted no pointer (devices {})", devices), lock);
        lock.unlock();
        if (!keeping) connection_->closeSessionLater(session);
        return;
    }
    devices_ = devices;
    stream_ = firstStream(results);
    std::string granted =
        fmt::format("devices {}{}", "pointer", devices & kKeyboard ? "+keyboard" : ", no keyboard");
    granted += stream_ ? fmt::format(", screen {}x{}", stream_->width, stream_->height) : ", relative aims";
    state_ = State::started;
    cause_ = Cause::none;
    problem_.clear();
    answerDeadline_.reset();
    // The session without the keyboard has been replaced.
    std::optional<Kept> replaced = std::move(kept_);
    kept_.reset();
    lock.unlock();
    if (replaced) {
        replaced->watch.reset();
        closeAfterReleases(replaced->session);
    }
    kLog("remote desktop portal: started (" + granted + ")");
    tellObserver(State::started);
}

std::optional<std::string> PortalRemoteDesktop::storedToken() const {
    if (!options_.tokenFile) return std::nullopt;
    const auto& path = *options_.tokenFile;
    // Looked at again each time, through the checked folder, and only as the user's own file: what stands at
    // the name may have changed since the start, and a pipe there must not hold up the bus's thread.
    const PrivateFolder folder = openPrivateFolder(path.parent_path());
    if (!folder) {
        sayTokenProblem(fmt::format("the folder {} {} - the restore token is not read, so the desktop asks "
                                    "again",
                                    path.parent_path().string(), folder.problem));
        return std::nullopt;
    }
    const OwnFile file = openOwnFile(folder.fd.get(), path.filename().string(), O_RDONLY);
    if (!file) {
        sayTokenProblem(file.error == ENOENT ? std::string()
                                             : fmt::format("cannot read {}: {} - the desktop asks again",
                                                           path.string(), ownFileError(file.error)));
        return std::nullopt;
    }
    std::string text;
    char buffer[512];
    while (text.size() <= kMaximumTokenLength) {
        const ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            sayTokenProblem(
                fmt::format("cannot read {}: {} - the desktop asks again", path.string(), errnoText(errno)));
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, size_t(n));
    }
    sayTokenProblem({});
    std::string token = text.substr(0, text.find('\n'));
    if (token.empty() || token.size() > kMaximumTokenLength) return std::nullopt;
    return token;
}

void PortalRemoteDesktop::storeToken(const std::string& token) const {
    if (!options_.tokenFile || token.empty() || token.size() > kMaximumTokenLength) return;
    const auto& path = *options_.tokenFile;
    // Replaced whole in the checked folder: a link or a pipe at the name is replaced, never written through.
    const PrivateFolder folder = openPrivateFolder(path.parent_path());
    const int error = folder ? writePrivateFile(folder.fd.get(), path.filename().string(), token + "\n") : 0;
    if (!folder)
        sayTokenProblem(fmt::format("the folder {} {} - the restore token is not kept",
                                    path.parent_path().string(), folder.problem));
    else if (error != 0)
        sayTokenProblem(
            fmt::format("cannot keep the restore token in {}: {}", path.string(), errnoText(error)));
}

void PortalRemoteDesktop::sayTokenProblem(const std::string& problem) const {
    {
        std::lock_guard lock(mutex_);
        if (problem == tokenProblem_) return;
        tokenProblem_ = problem;
    }
    if (!problem.empty()) kLog("remote desktop portal: " + problem);
}

std::optional<std::string> PortalRemoteDesktop::sessionFor(uint32_t device) {
    std::lock_guard lock(mutex_);
    if (kept_) return kept_->devices & device ? std::optional(kept_->session) : std::nullopt;
    if (state_ != State::started || !(devices_ & device)) return std::nullopt;
    return session_;
}

void PortalRemoteDesktop::notify(uint32_t device, const char* method,
                                 const PortalConnection::Results& options,
                                 PortalConnection::ArgumentWriter arguments, std::optional<Press> press) {
    const auto session = sessionFor(device);
    if (!session) return;
    {
        std::lock_guard lock(queueMutex_);
        if (letGo_) return;
        if (queue_.size() >= kMaximumQueued) {
            if (!notifyFailed_.exchange(true)) kLog("remote desktop portal: the portal stopped answering");
            return;
        }
        queue_.push_back({device, *session, method, options, std::move(arguments), press});
        if (sending_) return;
        sending_ = true;
    }
    sendNext();
}

void PortalRemoteDesktop::queueReleasesLocked(const std::string& session) {
    const auto held = down_.find(session);
    if (held == down_.end()) return;
    for (const auto& [device, method, code] : held->second) {
        Notification release;
        release.device = device;
        release.session = session;
        release.method = method;
        release.arguments = [code = code](sdbus::MethodCall& m) { m << code << uint32_t(0); };
        release.press = Press{code, false};
        release.leaving = true;
        queue_.push_back(std::move(release));
    }
}

void PortalRemoteDesktop::closeAfterReleases(const std::string& session) {
    bool start = false;
    {
        std::lock_guard lock(queueMutex_);
        if (!letGo_) {
            queueReleasesLocked(session);
            Notification close;
            close.session = session;
            close.closesSession = true;
            queue_.push_back(std::move(close));
            start = !sending_;
            sending_ = true;
        }
    }
    if (start) sendNext();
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
    for (;;) {
        {
            std::lock_guard lock(queueMutex_);
            if (queue_.empty() || sendingStopped_) {
                sending_ = false;
                sendingEnded_.notify_all();
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
            if (next.closesSession) down_.erase(next.session);
        }
        if (next.closesSession) {
            connection_->closeSessionLater(next.session);
            continue;
        }
        // Queued for a session that has ended since: dropped.
        if (next.leaving || sessionFor(next.device) == next.session) break;
    }
    if (next.press) {
        // Counted as sent: a press the desktop refused leaves a release that changes nothing.
        std::lock_guard lock(queueMutex_);
        auto& held = down_[next.session];
        const Held key{next.device, next.method, next.press->code};
        if (next.press->down)
            held.insert(key);
        else
            held.erase(key);
        if (held.empty()) down_.erase(next.session);
    }
    // The frontend handles calls on a pool of threads, so two calls in flight can reach the desktop in either
    // order: the next goes out once the last is answered.
    auto done = [this, device = next.device, method = next.method,
                 session = next.session](const std::string& error) {
        // A call that failed because its session ended meanwhile tells nothing new.
        if (!error.empty() && sessionFor(device) == session) {
            if (isInvalidSession(error))
                // The frontend forgot the session (it restarted without our noticing, or closed it): over.
                sessionEnded(session, Cause::endedByDesktop, "the portal no longer knows the session");
            else if (!notifyFailed_.exchange(true))
                kLog("remote desktop portal: " + method + " refused: " + error);
        }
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
    notify(
        kPointer, "NotifyPointerButton", {},
        [=](sdbus::MethodCall& m) { m << evdevButton << uint32_t(pressed); }, Press{evdevButton, pressed});
}

void PortalRemoteDesktop::pointerAxis(double dx, double dy, bool finish) {
    PortalConnection::Results options;
    if (finish) options["finish"] = sdbus::Variant(true);
    const double vertical = dy * smoothVerticalSign_.load();
    notify(kPointer, "NotifyPointerAxis", options, [=](sdbus::MethodCall& m) { m << dx << vertical; });
}

void PortalRemoteDesktop::pointerAxisDiscrete(uint32_t axis, int32_t steps) {
    notify(kPointer, "NotifyPointerAxisDiscrete", {}, [=](sdbus::MethodCall& m) { m << axis << steps; });
}

void PortalRemoteDesktop::keyboardKeycode(int32_t evdevKey, bool pressed) {
    notify(
        kKeyboard, "NotifyKeyboardKeycode", {},
        [=](sdbus::MethodCall& m) { m << evdevKey << uint32_t(pressed); }, Press{evdevKey, pressed});
}

} // namespace velto
