#pragma once

// Whether the desktop's Secret Service has a default keyring and whether it is unlocked, asked without ever
// making the keyring prompt, and followed from then on: the service's collection signals and its name on the
// bus tell when to look again. Asking and watching happen on a thread of this object's own.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace velto {

class SecretServiceAccess {
public:
    enum class State {
        // Not asked yet.
        checking,
        // The default keyring is there and unlocked.
        open,
        locked,
        // The service runs but has no default keyring yet: saving an item would have it made.
        noKeyring,
        // Nothing on the bus provides the service.
        noService,
        // The bus or the service failed to answer; `error()` says how.
        notAnswering,
    };

    // Starts asking at once; `changed` is called on the watching thread after every change of state.
    explicit SecretServiceAccess(std::function<void()> changed);
    // Stops the watching thread and joins it; a question under way is cut short.
    ~SecretServiceAccess();
    SecretServiceAccess(const SecretServiceAccess&) = delete;
    SecretServiceAccess& operator=(const SecretServiceAccess&) = delete;

    State state() const;
    std::string error() const;
    // Waits until the first answer is in, at most `milliseconds`; whether it is.
    bool waitForAnswer(int milliseconds) const;

    // Whether a Secret Service is on the session bus (running, or started on demand), asked of the bus alone:
    // the keyring itself is not involved. False without a session bus.
    static bool serviceOnBus();

private:
    void run();
    void connectAndWatch();
    void look();
    void settle(State state, std::string error = {});
    static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                         void*);

    std::function<void()> changed_;
    mutable std::mutex mutex_;
    mutable std::condition_variable answered_;
    State state_ = State::checking;
    std::string error_;

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    // Touched on the watching thread only.
    GDBusConnection* connection_ = nullptr;
    std::optional<unsigned> subscriptions_[3];
    // Owner: this object; stopped and joined in the destructor, before anything it uses goes.
    std::thread thread_;
};

} // namespace velto
