/*
 * Serves the desktop portal's D-Bus interfaces to tests and starts the real frontend on a private
 * bus with that backend behind it. Handlers run on the connection's event loop thread and log what
 * they receive under a mutex, while the test's thread changes the answers, reads copies of the log
 * and waits on it. A Start can be held: its unsent answer is kept until the test answers it or the
 * frontend closes its request, whichever takes it first. The desktop comes up in a fixed order:
 * bus, backend, portal file, frontend. The frontend double answers clients directly, without any
 * backend.
 */
#include "tests/support/PortalTestBackend.h"

#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <linux/input-event-codes.h>
#include <sys/wait.h>
#include <thread>

namespace velto::test {

namespace {

// Besides being the path of the main object, this is the root under which the frontend double
// builds its request and session paths.
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktopImpl = "org.freedesktop.impl.portal.RemoteDesktop";
constexpr const char* kScreenshotImpl = "org.freedesktop.impl.portal.Screenshot";
constexpr const char* kSessionImpl = "org.freedesktop.impl.portal.Session";
constexpr const char* kFrontend = "org.freedesktop.portal.Desktop";

// Asks the bus daemon rather than the portal itself, so the check needs no answer from the program
// being waited for. A bus failure throws sdbus::Error, which the caller must catch.
bool hasOwner(sdbus::IConnection& connection, const std::string& name) {
    auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(owned);
    return owned;
}

// ":1.42" as the portal writes it in request and session paths.
std::string pathElement(const std::string& sender) {
    // Drops the leading colon, then turns dots into underscores: ":1.42" becomes "1_42". The
    // sender must not be empty, since substr(1) throws on an empty string.
    std::string element = sender.substr(1);
    for (char& c : element)
        if (c == '.') c = '_';
    return element;
}

} // namespace

// An option that is absent or is not a bool counts as false. The type is checked before get, which
// throws on a mismatch.
bool PortalTestBackend::Call::finish() const {
    const auto it = options.find("finish");
    return it != options.end() && it->second.containsValueOfType<bool>() && it->second.get<bool>();
}

// The name is taken before the interfaces are registered, but no call is dispatched until the
// event loop starts on the last line, so handlers never run against a half-built object. An sdbus
// error ends up in failure_, possibly with connection_ already set, which is why the destructor
// tests each step's result rather than assuming a full start.
PortalTestBackend::PortalTestBackend(const std::string& busAddress, const std::string& busName) {
    try {
        connection_ = sdbus::createSessionBusConnectionWithAddress(busAddress);
        connection_->requestName(busName);
        object_ = sdbus::createObject(*connection_, kObjectPath);
        registerRemoteDesktop();
        registerScreenshot();
        registerScreenCast();
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    } catch (const sdbus::Error& e) {
        failure_ = "the portal test backend did not start: " + e.getMessage();
    }
}

PortalTestBackend::~PortalTestBackend() {
    // Stops the event loop thread first, so no handler can touch the members while they are being
    // taken apart. The connection is null when opening it failed.
    if (connection_) connection_->leaveEventLoop();
    // Destroyed unlocked: dropping an object takes the bus's lock, which handlers hold while taking ours.
    decltype(sessions_) sessions;
    decltype(requests_) requests;
    decltype(heldStarts_) heldStarts;
    {
        std::lock_guard lock(mutex_);
        heldStarts.swap(heldStarts_);
        sessions.swap(sessions_);
        requests.swap(requests_);
    }
    // Starts still held are dropped here without a result being returned. Answers and objects go
    // before connection_, which they were made on.
    heldStarts.clear();
    requests.clear();
    sessions.clear();
    object_.reset();
    connection_.reset();
}

void PortalTestBackend::setNotifyDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    notifyDelay_ = delay;
}

// Appends a call to the log and wakes the waiters. It takes mutex_ itself, so a caller must not
// hold it. The delay is copied under the lock and slept without it, which leaves the test free to
// read calls or change settings meanwhile.
void PortalTestBackend::record(Call call) {
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        // A prefix test: only members that begin with "Notify" are delayed. With a delay of 100
        // ms, three motions sent together show in the log after about 100, 200 and 300 ms, and a
        // Session.Close sent after them waits behind them undelayed itself.
        if (call.member.rfind("Notify", 0) == 0) delay = notifyDelay_;
    }
    // On the bus's thread, so later calls wait their turn.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    changed_.notify_all();
}

// Runs inside the CreateSession handler, so the session's object is on the bus before the frontend
// learns that the session was made. The newest session becomes the live one; earlier ones keep
// their objects.
void PortalTestBackend::openSession(const std::string& path) {
    auto session = sdbus::createObject(*connection_, path);
    session->registerMethod("Close").onInterface(kSessionImpl).implementedAs([this, path] {
        record({"Session.Close", path, {}, {}});
        std::lock_guard lock(mutex_);
        // Closing an older session must not clear a newer live one. The object stays in sessions_,
        // because this handler belongs to it and closeSession() uses its pointer outside the lock.
        if (liveSession_ == path) liveSession_.clear();
        std::erase(running_, path);
    });
    session->registerSignal("Closed").onInterface(kSessionImpl);
    session->registerProperty("version").onInterface(kSessionImpl).withGetter([] { return uint32_t(1); });
    session->finishRegistration();
    std::lock_guard lock(mutex_);
    sessions_[path] = std::move(session);
    liveSession_ = path;
}

// sdbus derives each method's D-Bus signature from the parameter types of its lambda, so changing
// an int32_t to a uint32_t here changes the interface the frontend sees.
void PortalTestBackend::registerRemoteDesktop() {
    auto& o = *object_;
    o.registerMethod("CreateSession")
        .onInterface(kRemoteDesktopImpl)
        .implementedAs([this](sdbus::ObjectPath, sdbus::ObjectPath session, std::string, Options options) {
            // The session is opened before the call is logged, so a test that waited for
            // CreateSession can call closeSession() at once.
            openSession(session);
            record({"CreateSession", session, std::move(options), {}});
            return std::make_tuple(uint32_t(0), Options{});
        });
    o.registerMethod("SelectDevices")
        .onInterface(kRemoteDesktopImpl)
        .implementedAs([this](sdbus::ObjectPath, sdbus::ObjectPath session, std::string, Options options) {
            record({"SelectDevices", session, std::move(options), {}});
            return std::make_tuple(uint32_t(0), Options{});
        });
    // Taking the answer as its first parameter makes this an asynchronous method: the handler may
    // return without replying, and the result can be sent later from another thread.
    o.registerMethod("Start")
        .onInterface(kRemoteDesktopImpl)
        .implementedAs([this](Answer&& answer, sdbus::ObjectPath request, sdbus::ObjectPath session,
                              std::string, std::string parent, Options options) {
            // One consistent copy of the settings decides this Start, whatever setConsent does
            // afterwards. The lock must be released before holdStart and record, which both take
            // the same non-recursive mutex.
            std::unique_lock lock(mutex_);
            const Consent consent = consent_;
            const uint32_t devices = devices_;
            const bool sharing = std::ranges::count(sharingScreens_, std::string(session)) > 0;
            lock.unlock();
            // Held before the call shows, so that a test that saw it can answer it.
            if (consent == Consent::later) holdStart({session, request, std::move(answer)});
            record({"Start", session, std::move(options), {}, parent});
            // The answer was moved into the held entry, so nothing below may run for a held Start.
            if (consent == Consent::later) return;
            // Listed as running before the answer goes out, so a client that has received its
            // consent finds the session in runningSessions().
            if (consent == Consent::grant) {
                std::lock_guard running(mutex_);
                running_.push_back(session);
            }
            Options granted{{"devices", sdbus::Variant(devices)}};
            // Only a session that went through SelectSources gets a stream; for others the
            // "streams" key is absent rather than empty.
            if (sharing) {
                using Stream = sdbus::Struct<uint32_t, Options>;
                const Options screen{
                    {"position", sdbus::Variant(sdbus::Struct<int32_t, int32_t>(0, 0))},
                    {"size", sdbus::Variant(sdbus::Struct<int32_t, int32_t>(kStreamWidth, kStreamHeight))},
                    {"source_type", sdbus::Variant(uint32_t(1))}};
                granted["streams"] = sdbus::Variant(std::vector<Stream>{Stream(kStreamNode, screen)});
            }
            if (consent == Consent::grant)
                answer.returnResults(0, granted);
            else
                answer.returnResults(consent == Consent::fail ? 2 : 1, Options{});
        });
    // Registers one input method. Each reader stores its arguments as doubles, which hold any
    // 32-bit integer exactly: a left button press arrives as button 272, state 1 and is logged
    // with numbers {272, 1}.
    auto notify = [&o](const char* member, auto reader) {
        o.registerMethod(member).onInterface(kRemoteDesktopImpl).implementedAs(reader);
    };
    notify("NotifyPointerMotion", [this](sdbus::ObjectPath s, Options options, double dx, double dy) {
        record({"NotifyPointerMotion", s, std::move(options), {dx, dy}});
    });
    notify("NotifyPointerMotionAbsolute",
           [this](sdbus::ObjectPath s, Options options, uint32_t stream, double x, double y) {
               record({"NotifyPointerMotionAbsolute", s, std::move(options), {double(stream), x, y}});
           });
    notify("NotifyPointerButton",
           [this](sdbus::ObjectPath s, Options options, int32_t button, uint32_t state) {
               record({"NotifyPointerButton", s, std::move(options), {double(button), double(state)}});
           });
    notify("NotifyPointerAxis", [this](sdbus::ObjectPath s, Options options, double dx, double dy) {
        record({"NotifyPointerAxis", s, std::move(options), {dx, dy}});
    });
    notify("NotifyPointerAxisDiscrete",
           [this](sdbus::ObjectPath s, Options options, uint32_t axis, int32_t steps) {
               record({"NotifyPointerAxisDiscrete", s, std::move(options), {double(axis), double(steps)}});
           });
    notify("NotifyKeyboardKeycode",
           [this](sdbus::ObjectPath s, Options options, int32_t key, uint32_t state) {
               record({"NotifyKeyboardKeycode", s, std::move(options), {double(key), double(state)}});
           });
    notify("NotifyKeyboardKeysym", [this](sdbus::ObjectPath s, Options options, int32_t key, uint32_t state) {
        record({"NotifyKeyboardKeysym", s, std::move(options), {double(key), double(state)}});
    });
    // 7 is the sum of the keyboard (1), pointer (2) and touchscreen (4) bits. It is what the
    // backend offers; what a Start grants is set separately by setConsent, where the default is 3.
    o.registerProperty("AvailableDeviceTypes").onInterface(kRemoteDesktopImpl).withGetter([] {
        return uint32_t(7);
    });
    o.registerProperty("version").onInterface(kRemoteDesktopImpl).withGetter([] { return uint32_t(1); });
}

void PortalTestBackend::registerScreenshot() {
    auto& o = *object_;
    o.registerMethod("Screenshot")
        .onInterface(kScreenshotImpl)
        .implementedAs([this](sdbus::ObjectPath, std::string, std::string, Options options) {
            record({"Screenshot", {}, std::move(options), {}});
            // Locked only after record has returned, since record takes the same mutex.
            std::lock_guard lock(mutex_);
            if (screenshotFile_.empty()) return std::make_tuple(uint32_t(1), Options{});
            return std::make_tuple(uint32_t(0),
                                   Options{{"uri", sdbus::Variant("file://" + screenshotFile_)}});
        });
    // Answers with an error and leaves no entry in the log, so a test cannot wait for this call.
    o.registerMethod("PickColor")
        .onInterface(kScreenshotImpl)
        .implementedAs([](sdbus::ObjectPath, std::string, std::string, Options) {
            return std::make_tuple(uint32_t(2), Options{});
        });
    o.registerProperty("version").onInterface(kScreenshotImpl).withGetter([] { return uint32_t(2); });
    // The frontend offers screenshots only beside an access dialog, which this one always answers with yes.
    o.registerMethod("AccessDialog")
        .onInterface("org.freedesktop.impl.portal.Access")
        .implementedAs([this](sdbus::ObjectPath, std::string, std::string, std::string, std::string,
                              std::string, Options options) {
            record({"AccessDialog", {}, std::move(options), {}});
            return std::make_tuple(uint32_t(0), Options{});
        });
}

// These methods are registered on every backend, with or without screen casts in the setup; it is
// the Interfaces line of the portal file that tells the frontend whether to use them. Screen
// sharing works only as part of a remote desktop session, so the plain screen cast CreateSession
// and Start answer with an error.
void PortalTestBackend::registerScreenCast() {
    constexpr const char* kScreenCastImpl = "org.freedesktop.impl.portal.ScreenCast";
    auto& o = *object_;
    o.registerMethod("SelectSources")
        .onInterface(kScreenCastImpl)
        .implementedAs([this](sdbus::ObjectPath, sdbus::ObjectPath session, std::string, Options options) {
            {
                // Noted for the Start that follows, which looks the session up here. Entries are
                // never removed, and a session that selects twice is harmless because Start only
                // asks whether the count is above zero.
                std::lock_guard lock(mutex_);
                sharingScreens_.push_back(session);
            }
            record({"SelectSources", session, std::move(options), {}});
            return std::make_tuple(uint32_t(0), Options{});
        });
    o.registerMethod("CreateSession")
        .onInterface(kScreenCastImpl)
        .implementedAs([](sdbus::ObjectPath, sdbus::ObjectPath, std::string, Options) {
            return std::make_tuple(uint32_t(2), Options{});
        });
    o.registerMethod("Start")
        .onInterface(kScreenCastImpl)
        .implementedAs([](sdbus::ObjectPath, sdbus::ObjectPath, std::string, std::string, Options) {
            return std::make_tuple(uint32_t(2), Options{});
        });
    o.registerProperty("AvailableSourceTypes").onInterface(kScreenCastImpl).withGetter([] {
        return uint32_t(1);
    });
    o.registerProperty("AvailableCursorModes").onInterface(kScreenCastImpl).withGetter([] {
        return uint32_t(1);
    });
    o.registerProperty("version").onInterface(kScreenCastImpl).withGetter([] { return uint32_t(4); });
}

// A Start that is already held stays held whatever the new consent is, but it is granted the
// devices set at the time it is answered.
void PortalTestBackend::setConsent(Consent consent, uint32_t devices) {
    std::lock_guard lock(mutex_);
    consent_ = consent;
    devices_ = devices;
}

// Runs on the bus's thread inside the Start handler, so a Close of this request cannot be handled
// before the entry is in heldStarts_.
void PortalTestBackend::holdStart(Held held) {
    // Its dialog goes when the frontend closes its request: then the Start ends as one the user never
    // answered.
    auto request = sdbus::createObject(*connection_, held.request);
    request->registerMethod("Close")
        .onInterface("org.freedesktop.impl.portal.Request")
        .implementedAs([this, path = held.request] {
            // Taking the entry out decides the race with answerStart: whichever comes first owns
            // the answer, and so it is sent once. A Close that comes second finds nothing and is
            // logged with an empty session.
            auto dismissed = takeHeld([&](const Held& h) { return h.request == path; });
            record({"Request.Close", dismissed ? dismissed->session : std::string(), {}, {}});
            if (dismissed) dismissed->answer.returnResults(2, Options{});
        });
    request->finishRegistration();
    std::lock_guard lock(mutex_);
    // The entry's path is still needed as the key here, so the entry itself is moved only on the
    // next line.
    requests_[held.request] = std::move(request);
    heldStarts_.push_back(std::move(held));
}

// Removes and returns the newest held Start that matches, or nothing. The predicate runs under
// mutex_, so it must not call a method that locks it.
std::optional<PortalTestBackend::Held>
PortalTestBackend::takeHeld(const std::function<bool(const Held&)>& which) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(heldStarts_.rbegin(), heldStarts_.rend(), which);
    if (it == heldStarts_.rend()) return std::nullopt;
    Held held = std::move(*it);
    // A reverse iterator's base lies one past its element. For a match at index 1 of three,
    // it.base() is index 2 and std::next(it).base() is index 1, the one to erase.
    heldStarts_.erase(std::next(it).base());
    return held;
}

// The entry must already be out of heldStarts_. The session is marked running before the result is
// sent, and the result is sent after the lock is released.
void PortalTestBackend::answer(Held held, bool consent) {
    uint32_t devices;
    {
        std::lock_guard lock(mutex_);
        devices = devices_;
        // The desktop starts its remote control on the answer, whatever became of the session meanwhile.
        if (consent) running_.push_back(held.session);
    }
    if (consent)
        held.answer.returnResults(0, Options{{"devices", sdbus::Variant(devices)}});
    else
        held.answer.returnResults(1, Options{});
}

// Returns false also when the frontend closed the request first, since that took the entry away.
bool PortalTestBackend::answerStart(bool consent) {
    auto held = takeHeld([](const Held&) { return true; });
    if (!held) return false;
    answer(std::move(*held), consent);
    return true;
}

bool PortalTestBackend::answerStart(const std::string& session, bool consent) {
    auto held = takeHeld([&](const Held& h) { return h.session == session; });
    if (!held) return false;
    answer(std::move(*held), consent);
    return true;
}

// A session consented to after its Close is listed here too: Close erased it earlier, and the late
// answer added it again.
std::vector<std::string> PortalTestBackend::runningSessions() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// Each live session can be closed once this way; a second call returns false until another session
// is opened. The signal is not a call to the backend, so it adds nothing to the log.
bool PortalTestBackend::closeSession() {
    sdbus::IObject* session = nullptr;
    {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(liveSession_);
        if (liveSession_.empty() || it == sessions_.end()) return false;
        session = it->second.get(); // kept until this backend goes
        liveSession_.clear();
    }
    // Emitted without the lock: the bus's thread may be waiting for it to record a call, while holding the
    // connection this signal needs.
    session->emitSignal("Closed").onInterface(kSessionImpl);
    return true;
}

void PortalTestBackend::setScreenshotFile(std::string path) {
    std::lock_guard lock(mutex_);
    screenshotFile_ = std::move(path);
}

std::vector<PortalTestBackend::Call> PortalTestBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<PortalTestBackend::Call> PortalTestBackend::calls(const std::string& member) const {
    std::vector<Call> matching;
    // calls() returns a copy that lives for the whole loop, so moving entries out of it leaves the
    // real log intact.
    for (auto& call : calls())
        if (call.member == member) matching.push_back(std::move(call));
    return matching;
}

std::vector<std::string> PortalTestBackend::buttonAndClose(const std::string& session) const {
    std::vector<std::string> seen;
    for (const auto& c : calls()) {
        if (c.session != session) continue;
        // The numbers are {button, state}: {272, 1} gives "press", {272, 0} gives "release", and
        // other buttons are skipped.
        if (c.member == "NotifyPointerButton" && c.numbers.size() == 2 && c.numbers[0] == BTN_LEFT)
            seen.push_back(c.numbers[1] != 0 ? "press" : "release");
        else if (c.member == "Session.Close")
            seen.push_back("close");
    }
    return seen;
}

// The condition is checked at once and again after each recorded call, so calls made before the
// wait count. It runs under mutex_ and must use only the vector it is given: calling calls() from
// it would deadlock. Changes other than a new call do not wake the wait.
bool PortalTestBackend::waitFor(const std::function<bool(const std::vector<Call>&)>& done,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(calls_); });
}

// An earlier call of this member satisfies it immediately. To wait for a second one, use waitFor
// with a count.
bool PortalTestBackend::waitForCall(const std::string& member, std::chrono::milliseconds timeout) const {
    return waitFor(
        [&](const std::vector<Call>& calls) {
            for (const auto& c : calls)
                if (c.member == member) return true;
            return false;
        },
        timeout);
}

// ---- The frontend with the backend behind it

PortalTestDesktop::PortalTestDesktop(bool screenCast)
    : PortalTestDesktop(Setup{screenCast}) {}

// Each step that fails sets failure_ and returns. The first two failures leave backend_ null, so
// backend() may be used only when failure() is empty.
PortalTestDesktop::PortalTestDesktop(Setup setup)
    : setup_(std::move(setup)) {
    const std::string frontend = "/usr/libexec/xdg-desktop-portal";
    if (!std::filesystem::exists(frontend)) {
        failure_ = "xdg-desktop-portal is not installed";
        return;
    }
    if (!bus_.isRunning()) {
        failure_ = bus_.failure();
        return;
    }
    // The backend is there before the frontend looks for it.
    backend_ = std::make_unique<PortalTestBackend>(bus_.address(), setup_.busName);
    if (!backend_->failure().empty()) {
        failure_ = backend_->failure();
        return;
    }
    // Set before the frontend is launched, because environment() passes this folder on to it.
    portals_ = bus_.directory() + "/portals";
    std::filesystem::create_directories(portals_);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the frontend reads it.
    std::ofstream(portals_ + "/" + setup_.portalFile + ".portal")
        << "[portal]\nDBusName=" << setup_.busName
        << "\nInterfaces=org.freedesktop.impl.portal.RemoteDesktop;org.freedesktop.impl.portal.Screenshot;"
        << "org.freedesktop.impl.portal.Access;"
        << (setup_.screenCast ? "org.freedesktop.impl.portal.ScreenCast;" : "") << "\n"
        << "UseIn=" << (setup_.useIn.empty() ? setup_.desktop : setup_.useIn) << "\n";
    for (const auto& [name, text] : setup_.otherPortals)
        std::ofstream(portals_ + "/" + name) << text;
    if (!launchFrontend()) failure_ = "xdg-desktop-portal did not take its name: " + frontendLog();
}

// Starts the process and waits until it owns the portal's name. On failure frontend_ keeps the
// process id of a started process, so that killFrontend or the destructor still ends it.
bool PortalTestDesktop::launchFrontend() {
    frontend_ = startProcess({"/usr/libexec/xdg-desktop-portal", "--verbose"},
                             bus_.directory() + "/frontend.log", environment());
    if (frontend_ <= 0) return false;
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(bus_.address());
        // At most 200 rounds of 50 ms, about ten seconds, cut short when the process ends by
        // itself.
        for (int i = 0; i < 200 && !hasEnded(frontend_); ++i) {
            if (hasOwner(*connection, kFrontend)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const sdbus::Error&) {
    }
    return false;
}

// The stopped process keeps its bus connection and so its name: callers still find a portal, but
// get no reply. The test for a positive id matters here and below, because kill with -1 signals
// every process the user may signal.
void PortalTestDesktop::pauseFrontend() {
    if (frontend_ > 0) ::kill(frontend_, SIGSTOP);
}

void PortalTestDesktop::resumeFrontend() {
    if (frontend_ > 0) ::kill(frontend_, SIGCONT);
}

void PortalTestDesktop::killFrontend() {
    if (frontend_ <= 0) return;
    ::kill(frontend_, SIGKILL);
    ::waitpid(frontend_, nullptr, 0);
    // The child has been reaped, so its id may be reused by the system; -1 turns later pause,
    // resume and kill calls into no-ops.
    frontend_ = -1;
}

// A frontend still running or paused is killed first, as a second one could not take the name from
// it.
bool PortalTestDesktop::startFrontend() {
    killFrontend();
    return launchFrontend();
}

// References obtained from backend() dangle after this, and backend() must not be called again
// until startBackend().
void PortalTestDesktop::stopBackend() {
    backend_.reset();
}

// Call stopBackend() first: the new backend asks for the name before the assignment destroys an
// old one. The fresh backend starts with an empty log and default consent, so settings must be
// made again.
bool PortalTestDesktop::startBackend() {
    backend_ = std::make_unique<PortalTestBackend>(bus_.address(), setup_.busName);
    return backend_->failure().empty();
}

PortalTestDesktop::~PortalTestDesktop() {
    if (frontend_ > 0) ::kill(frontend_, SIGCONT); // a paused one cannot take its SIGTERM
    // The frontend ends before the backend and, as a member destroyed later, the bus it is
    // connected to.
    stopProcess(frontend_);
    backend_.reset();
}

std::string PortalTestDesktop::frontendLog() const {
    return readWholeFile(bus_.directory() + "/frontend.log");
}

// Used for the frontend and for the programs under test alike. The desktop name here is what the
// frontend compares with UseIn to choose a backend, so a setup whose useIn differs describes a
// backend meant for another desktop.
std::vector<std::string> PortalTestDesktop::environment() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "XDG_CURRENT_DESKTOP=" + setup_.desktop,
            "XDG_DESKTOP_PORTAL_DIR=" + portals_};
}

// ---- A version 2 frontend

PortalFrontendDouble::PortalFrontendDouble(const std::string& busAddress) {
    constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
    try {
        connection_ = sdbus::createSessionBusConnectionWithAddress(busAddress);
        connection_->requestName(kFrontend);
        object_ = sdbus::createObject(*connection_, kObjectPath);
        // Reads the options from the message and returns the caller's handle_token, or "none"
        // without one. Reading consumes the message in signature order, so any arguments before
        // the options must be extracted first.
        auto token = [](sdbus::MethodCall& call, PortalTestBackend::Options& options) {
            call >> options;
            const auto it = options.find("handle_token");
            return it != options.end() ? it->second.get<std::string>() : std::string("none");
        };
        // Returns the request's path, built from the caller's name and token: sender ":1.42" with
        // token "t1" gives a path ending in "/request/1_42/t1".
        auto reply = [](sdbus::MethodCall& call, const std::string& token) {
            const std::string sender = pathElement(call.getSender());
            auto r = call.createReply();
            r << sdbus::ObjectPath(std::string(kObjectPath) + "/request/" + sender + "/" + token);
            r.send();
        };
        object_->registerMethod(kInterface, "CreateSession", "a{sv}", "o", [=, this](sdbus::MethodCall call) {
            PortalTestBackend::Options options;
            const std::string t = token(call, options);
            const std::string sender = pathElement(call.getSender());
            const auto session = options["session_handle_token"].get<std::string>();
            // The Response signal is sent before the method's reply, here and in the two methods
            // below. A client must therefore work out the request path from its own token and
            // subscribe before it calls. The options must also contain session_handle_token as a
            // string.
            respond(call.getSender(), t,
                    {{"session_handle",
                      sdbus::Variant(std::string(kObjectPath) + "/session/" + sender + "/" + session)}});
            reply(call, t);
        });
        object_->registerMethod(kInterface, "SelectDevices", "oa{sv}", "o",
                                [=, this](sdbus::MethodCall call) {
                                    sdbus::ObjectPath session;
                                    call >> session;
                                    PortalTestBackend::Options options;
                                    const std::string t = token(call, options);
                                    {
                                        std::lock_guard lock(mutex_);
                                        selectDevices_.push_back(options);
                                    }
                                    respond(call.getSender(), t, {});
                                    reply(call, t);
                                });
        object_->registerMethod(kInterface, "Start", "osa{sv}", "o", [=, this](sdbus::MethodCall call) {
            sdbus::ObjectPath session;
            std::string parent;
            call >> session >> parent;
            PortalTestBackend::Options options;
            const std::string t = token(call, options);
            int n;
            {
                std::lock_guard lock(mutex_);
                // Counted and copied under the lock, so each Start gets its own number: the first
                // hands out "restore-1", the second "restore-2".
                n = ++started_;
            }
            respond(call.getSender(), t,
                    {{"devices", sdbus::Variant(uint32_t(3))},
                     {"restore_token", sdbus::Variant("restore-" + std::to_string(n))}});
            reply(call, t);
        });
        object_->registerMethod(kInterface, "NotifyPointerAxis", "oa{sv}dd", "",
                                [this](sdbus::MethodCall call) {
                                    sdbus::ObjectPath session;
                                    PortalTestBackend::Options options;
                                    double dx = 0;
                                    double dy = 0;
                                    // The session and options are read only to reach the two
                                    // deltas behind them.
                                    call >> session >> options >> dx >> dy;
                                    {
                                        std::lock_guard lock(mutex_);
                                        pointerAxes_.emplace_back(dx, dy);
                                    }
                                    call.createReply().send();
                                });
        object_->registerProperty(kInterface, "version", "u",
                                  [](sdbus::PropertyGetReply& r) { r << uint32_t(2); });
        object_->registerProperty(kInterface, "AvailableDeviceTypes", "u",
                                  [](sdbus::PropertyGetReply& r) { r << uint32_t(3); });
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    } catch (const sdbus::Error& e) {
        failure_ = "the version 2 frontend did not start: " + e.getMessage();
    }
}

PortalFrontendDouble::~PortalFrontendDouble() {
    // Ends the handlers' thread before the object and connection they use are destroyed.
    if (connection_) connection_->leaveEventLoop();
    object_.reset();
    connection_.reset();
}

// Exports a request object just long enough to send its Response with code 0, success. It must use
// the same path that reply returns, so both build it from the sender and token in the same way.
// The object is gone on return, so the request cannot be closed afterwards.
void PortalFrontendDouble::respond(const std::string& sender, const std::string& token,
                                   PortalTestBackend::Options results) {
    auto request = sdbus::createObject(*connection_, std::string(kObjectPath) + "/request/" +
                                                         pathElement(sender) + "/" + token);
    request->registerSignal("org.freedesktop.portal.Request", "Response", "ua{sv}");
    request->finishRegistration();
    auto signal = request->createSignal("org.freedesktop.portal.Request", "Response");
    signal << uint32_t(0) << results;
    signal.send();
}

std::vector<PortalTestBackend::Options> PortalFrontendDouble::selectDevicesOptions() const {
    std::lock_guard lock(mutex_);
    return selectDevices_;
}

// Equals the N of the newest "restore-N" token handed out, or 0 before the first Start.
int PortalFrontendDouble::startedSessions() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::vector<std::pair<double, double>> PortalFrontendDouble::pointerAxes() const {
    std::lock_guard lock(mutex_);
    return pointerAxes_;
}

} // namespace velto::test
