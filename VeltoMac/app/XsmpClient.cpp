#include "VeltoMac/app/XsmpClient.h"

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velto {

namespace {

using namespace std::chrono_literals;

// What the owner asks of the thread through its pipe.
constexpr char kStop = 's';
constexpr char kHear = 'h';

// The one client, for libICE's and libSM's handlers, which are the process's: set while its thread runs.
std::atomic<XsmpClient*> current{nullptr};

// The program as the manager would start it again: Velto asks not to be, but the protocol wants it told.
std::string programPath() {
    std::array<char, PATH_MAX> path{};
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    return length > 0 ? std::string(path.data(), std::size_t(length)) : std::string("velto-mac");
}

} // namespace

// libICE's and libSM's handlers: without them libICE calls exit() when the manager's connection closes, and
// both end the process at a protocol error they take for fatal. Here each only tells the thread, which reads
// the connection's state as IceProcessMessages returns.
struct XsmpHandlers {
    static void ioError(IceConn) {
        if (auto* client = current.load()) client->broken_ = true;
    }
    static void protocolError(const char* kind, int minorOpcode, int errorClass, int severity) {
        auto* client = current.load();
        if (!client) return;
        if (severity != IceCanContinue) client->broken_ = true;
        if (client->callbacks_.said)
            client->callbacks_.said(fmt::format(
                "session manager: {} error on the session manager's connection (minor opcode {}, class {}{})",
                kind, minorOpcode, errorClass, severity == IceCanContinue ? "" : ", the connection ends"));
    }
    static void iceError(IceConn, Bool, int minorOpcode, unsigned long, int errorClass, int severity,
                         IcePointer) {
        protocolError("ICE", minorOpcode, errorClass, severity);
    }
    static void smError(SmcConn, Bool, int minorOpcode, unsigned long, int errorClass, int severity,
                        SmPointer) {
        protocolError("XSMP", minorOpcode, errorClass, severity);
    }
    static void watch(IceConn connection, IcePointer data, Bool opening, IcePointer*) {
        auto* client = static_cast<XsmpClient*>(data);
        std::lock_guard lock(client->mutex_);
        client->socket_ = opening ? IceConnectionNumber(connection) : -1;
    }
    static void saveYourself(SmcConn connection, SmPointer data, int, Bool shutdown, int, Bool) {
        static_cast<XsmpClient*>(data)->answerSaveYourself(connection, shutdown != False);
    }
    static void die(SmcConn, SmPointer data) {
        static_cast<XsmpClient*>(data)->end("the session manager asked Velto to leave (XSMP Die)");
    }
    static void saveComplete(SmcConn, SmPointer) {}
    static void shutdownCancelled(SmcConn, SmPointer data) {
        static_cast<XsmpClient*>(data)->shutdownUnderway_ = false;
    }
};

XsmpClient::XsmpClient(std::string address, std::string previousId, Callbacks callbacks)
    : callbacks_(std::move(callbacks)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        joining_ = Joining::refused;
        return;
    }
    wakeRead_ = ends[0];
    wakeWrite_ = ends[1];
    current = this;
    IceSetIOErrorHandler(XsmpHandlers::ioError);
    IceSetErrorHandler(XsmpHandlers::iceError);
    SmcSetErrorHandler(XsmpHandlers::smError);
    // Owned by this object, which joins it: it ends at the manager's Die, when the connection closes, or when
    // the owner asks.
    thread_ = std::thread([this, address = std::move(address), previousId = std::move(previousId)] {
        run(address, previousId);
    });
}

XsmpClient::~XsmpClient() {
    if (thread_.joinable()) {
        wake(kStop);
        {
            // A registration the manager does not answer holds the thread in libSM's read: it fails once the
            // socket is shut.
            std::lock_guard lock(mutex_);
            if (joining_ == Joining::pending && socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
        }
        thread_.join();
    }
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
    if (current == this) {
        current = nullptr;
        IceSetIOErrorHandler(nullptr);
        IceSetErrorHandler(nullptr);
        SmcSetErrorHandler(nullptr);
    }
}

bool XsmpClient::joined(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return joining_ != Joining::pending; });
    return joining_ == Joining::joined;
}

std::string XsmpClient::clientId() const {
    std::lock_guard lock(mutex_);
    return clientId_;
}

void XsmpClient::hearWhatWaits() {
    std::unique_lock lock(mutex_);
    if (joining_ != Joining::joined || !thread_.joinable()) return;
    const unsigned round = heard_;
    wake(kHear);
    changed_.wait_for(lock, 500ms, [&] { return heard_ != round || joining_ != Joining::joined; });
}

void XsmpClient::wake(char why) {
    if (wakeWrite_ < 0) return;
    [[maybe_unused]] const auto written = ::write(wakeWrite_, &why, 1);
}

void XsmpClient::run(const std::string& address, const std::string& previousId) {
    IceAddConnectionWatch(XsmpHandlers::watch, this);
    SmcCallbacks callbacks{};
    callbacks.save_yourself = {XsmpHandlers::saveYourself, this};
    callbacks.die = {XsmpHandlers::die, this};
    callbacks.save_complete = {XsmpHandlers::saveComplete, this};
    callbacks.shutdown_cancelled = {XsmpHandlers::shutdownCancelled, this};
    const unsigned long mask =
        SmcSaveYourselfProcMask | SmcDieProcMask | SmcSaveCompleteProcMask | SmcShutdownCancelledProcMask;
    char error[256] = "";
    char* id = nullptr;
    std::string networkIds = address;
    std::string previous = previousId;
    // libSM registers afresh where the manager does not know the id.
    SmcConn connection =
        SmcOpenConnection(networkIds.data(), this, SmProtoMajor, SmProtoMinor, mask, &callbacks,
                          previous.empty() ? nullptr : previous.data(), &id, int(sizeof error), error);
    {
        std::lock_guard lock(mutex_);
        joining_ = connection ? Joining::joined : Joining::refused;
        if (id) clientId_ = id;
    }
    changed_.notify_all();
    std::free(id);
    if (!connection) {
        if (callbacks_.said)
            callbacks_.said(
                fmt::format("session manager: Velto could not join the session at {} ({}) - it runs "
                            "without one",
                            address, *error ? error : "its connection closed"));
    } else {
        serve(connection);
    }
    IceRemoveConnectionWatch(XsmpHandlers::watch, this);
    {
        std::lock_guard lock(mutex_);
        joining_ = Joining::refused;
    }
    changed_.notify_all();
}

void XsmpClient::serve(void* handle) {
    auto* connection = static_cast<SmcConn>(handle);
    IceConn ice = SmcGetIceConnection(connection);
    const int fd = IceConnectionNumber(ice);
    const auto readable = [fd](int timeout) {
        pollfd waiting{fd, POLLIN, 0};
        int n = 0;
        while ((n = ::poll(&waiting, 1, timeout)) < 0 && errno == EINTR) {
        }
        return n > 0;
    };
    bool stop = false;
    while (!stop && !told_ && !broken_) {
        std::array<pollfd, 2> waiting{{{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}}};
        if (::poll(waiting.data(), waiting.size(), -1) < 0 && errno != EINTR) break;
        bool hear = false;
        char asked[16];
        ssize_t got = 0;
        while ((got = ::read(wakeRead_, asked, sizeof asked)) > 0)
            for (ssize_t i = 0; i < got; ++i) {
                stop = stop || asked[i] == kStop;
                hear = hear || asked[i] == kHear;
            }
        // Everything the manager has said so far, its Die and the connection's end included.
        while (!broken_ && !told_ && readable(0))
            if (IceProcessMessages(ice, nullptr, nullptr) != IceProcessMessagesSuccess) broken_ = true;
        if (hear) {
            {
                std::lock_guard lock(mutex_);
                ++heard_;
            }
            changed_.notify_all();
        }
    }
    if (broken_ && !told_) {
        if (shutdownUnderway_)
            end("the session manager went during the logout (its connection closed)");
        else if (callbacks_.said)
            callbacks_.said(
                "session manager: the session manager went without ending the session - Velto runs "
                "on without one");
    }
    // A client told to die leaves: it closes its connection, saying so where the manager still listens.
    if (broken_) IceSetShutdownNegotiation(ice, False);
    SmcCloseConnection(connection, 0, nullptr);
}

void XsmpClient::answerSaveYourself(void* handle, bool shutdown) {
    auto* connection = static_cast<SmcConn>(handle);
    shutdownUnderway_ = shutdown;
    // Velto keeps nothing the session would restore: its autostart entry starts it, so the manager is asked
    // not to (RestartNever), and told what the protocol wants every client to say of itself.
    const std::string program = programPath();
    const std::string user = std::to_string(::getuid());
    const std::string pid = std::to_string(::getpid());
    char restartNever = SmRestartNever;
    SmPropValue programValue{int(program.size()), const_cast<char*>(program.data())};
    SmPropValue userValue{int(user.size()), const_cast<char*>(user.data())};
    SmPropValue pidValue{int(pid.size()), const_cast<char*>(pid.data())};
    SmPropValue hintValue{1, &restartNever};
    SmProp programProperty{const_cast<char*>(SmProgram), const_cast<char*>(SmARRAY8), 1, &programValue};
    SmProp userProperty{const_cast<char*>(SmUserID), const_cast<char*>(SmARRAY8), 1, &userValue};
    SmProp pidProperty{const_cast<char*>(SmProcessID), const_cast<char*>(SmARRAY8), 1, &pidValue};
    SmProp restartProperty{const_cast<char*>(SmRestartCommand), const_cast<char*>(SmLISTofARRAY8), 1,
                           &programValue};
    SmProp cloneProperty{const_cast<char*>(SmCloneCommand), const_cast<char*>(SmLISTofARRAY8), 1,
                         &programValue};
    SmProp hintProperty{const_cast<char*>(SmRestartStyleHint), const_cast<char*>(SmCARD8), 1, &hintValue};
    std::array<SmProp*, 6> properties{&programProperty, &userProperty,  &pidProperty,
                                      &restartProperty, &cloneProperty, &hintProperty};
    SmcSetProperties(connection, int(properties.size()), properties.data());
    // Each SaveYourself is answered at once, once: the manager sends the next (a logout's, queued behind the
    // one it sent at registration) only after this.
    SmcSaveYourselfDone(connection, True);
    IceFlush(SmcGetIceConnection(connection));
}

void XsmpClient::end(const std::string& why) {
    if (std::exchange(told_, true)) return;
    if (callbacks_.ended) callbacks_.ended(why);
}

} // namespace velto
