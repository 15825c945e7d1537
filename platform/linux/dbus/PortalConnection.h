#pragma once

// One connection to the desktop portal (org.freedesktop.portal.Desktop on the session bus) and its request
// pattern: a call that needs the user answers at once with the path of a Request object, and the outcome
// comes later as that object's Response signal. The caller names the path beforehand (handle_token), so the
// signal is watched before the call is made. Every call and signal runs on the connection's own thread;
// nothing here waits for a reply except close().

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

namespace velto {

class BusEventLoop;

class PortalConnection {
public:
    using Results = std::map<std::string, sdbus::Variant>;
    // 0 success, 1 cancelled by the user, 2 ended another way (the Request interface's numbers).
    using ResponseHandler = std::function<void(uint32_t response, const Results& results)>;
    // The call itself failed: the D-Bus error's name and message.
    using FailureHandler = std::function<void(const std::string& error)>;
    // Writes the arguments that come before the options.
    using ArgumentWriter = std::function<void(sdbus::MethodCall&)>;

    static constexpr const char* kDefaultName = "org.freedesktop.portal.Desktop";
    static constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";

    struct Options {
        // A bus address; empty for the user's session bus.
        std::string busAddress;
        std::string portalName = kDefaultName;
        // How long the portal may take to answer a call (not the user: consent has no time limit).
        std::chrono::milliseconds timeout{5000};
    };

    // Null when the bus cannot be reached.
    static std::unique_ptr<PortalConnection> open(Options options);
    ~PortalConnection();
    PortalConnection(const PortalConnection&) = delete;
    PortalConnection& operator=(const PortalConnection&) = delete;

    // A fresh token for handle_token and session_handle_token: a valid path element no other caller guesses.
    std::string newToken();
    // The paths the portal gives a request and a session made with `token` from this connection.
    std::string requestPath(const std::string& token) const;
    std::string sessionPath(const std::string& token) const;

    // Calls `method` with the writer's arguments and `options` plus a handle_token (the one in `options`
    // where it has one, so that the caller knows the request's path beforehand); exactly one of the handlers
    // runs, on the connection's thread, unless the request is closed first.
    void request(const std::string& interface, const std::string& method, const ArgumentWriter& arguments,
                 Results options, ResponseHandler onResponse, FailureHandler onFailure);
    enum class Reply { onFailure, always };
    // A call whose reply carries nothing the caller needs. `onReply` gets the error when it failed, and with
    // Reply::always also an empty text when it succeeded.
    void call(const std::string& interface, const std::string& method, const ArgumentWriter& arguments,
              FailureHandler onReply = {}, Reply when = Reply::onFailure);
    // Reads a property of the portal object; none when the portal or the interface is missing.
    void readProperty(const std::string& interface, const std::string& name,
                      std::function<void(std::optional<sdbus::Variant>, const std::string& error)> done);
    // Runs `onClosed` when the portal closes the session at `sessionPath`; until the watch is dropped.
    [[nodiscard]] sdbus::Slot watchClosed(const std::string& sessionPath, std::function<void()> onClosed);
    // A call to another service on the same connection; `done` gets the reply, or none and the error.
    using ReplyHandler = std::function<void(sdbus::MethodReply* reply, const std::string& error)>;
    void callOn(const std::string& destination, const std::string& path, const std::string& interface,
                const std::string& method, const ArgumentWriter& arguments, ReplyHandler done);
    // Closes a session, waiting (bounded) for the portal to take it. Only while the connection's thread runs.
    void closeSession(const std::string& sessionPath);
    // Closes a session without waiting for the portal's answer.
    void closeSessionLater(const std::string& sessionPath);
    // Closes a request the portal has not answered (its dialog goes), and forgets its handler. The first
    // waits (bounded) as closeSession does, the second does not.
    void closeRequest(const std::string& requestPath);
    void closeRequestLater(const std::string& requestPath);
    // Runs `changed` with the old and the new owner (empty for none) whenever the bus name `name` changes
    // hands: a service leaving the bus, or starting on it; until the watch is dropped.
    [[nodiscard]] sdbus::Slot
    watchOwner(const std::string& name,
               std::function<void(const std::string& oldOwner, const std::string& newOwner)> changed);
    // Stops the connection's thread: when this returns no handler runs any more, and none will. Its owner
    // calls it before letting go of what the handlers use.
    void stop();

    const Options& options() const { return options_; }

private:
    PortalConnection(Options options, std::string address, std::unique_ptr<sdbus::IConnection> connection);
    void onResponse(sdbus::Message& message);
    void closeNow(const std::string& path, const char* interface);
    void closeLater(const std::string& path, const char* interface);

    Options options_;
    std::string sender_; // the unique name as the portal writes it in paths
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> portal_;
    sdbus::Slot responses_;
    // Proxies of other services, kept so that their calls' answers arrive.
    std::map<std::pair<std::string, std::string>, std::unique_ptr<sdbus::IProxy>> others_;
    std::mutex mutex_;
    std::map<std::string, ResponseHandler> pending_;
    uint64_t tokens_ = 0;
    // Stopped (joined) before the proxies and the connection go.
    std::unique_ptr<BusEventLoop> loop_;
};

// Reads a value of type T from a result; none when it is missing or of another type.
template <typename T>
std::optional<T> resultValue(const PortalConnection::Results& results, const std::string& key) {
    const auto it = results.find(key);
    if (it == results.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
}

} // namespace velto
