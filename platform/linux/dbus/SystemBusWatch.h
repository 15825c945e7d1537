#pragma once

// The system bus going away and coming back. Avahi (discovery on the local network), BlueZ (Bluetooth) and
// logind (locking the screen, the backlight) are all reached through it, each over a connection of its own;
// whichever of them sees its connection end tells it here. The watch asks the bus itself whether it is
// gone (a connection that a bus still there dropped is that connection's own business), says once what was
// lost, looks for a new bus at the same address at a growing, bounded interval, and once one answers says so
// once and tells every listener to take its part up again. While the bus is there the watch does nothing:
// its thread, made at the first report, sleeps until the next one.
// logind is only called (its signals are not listened to), so it has nothing to take up again: a new
// connection is made at its next use.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace velto {

class SystemBusWatch {
public:
    enum class State { up, away };

    struct Options {
        // The bus's address; empty for the system bus the process would use.
        std::string address;
        // Whether something listens at the address; the real probe (one connect()) when none.
        std::function<bool(const std::string& address)> reachable;
        // The first look for a bus that went away, and the longest pause between two looks.
        std::chrono::milliseconds firstLook{250};
        std::chrono::milliseconds longestPause{10'000};
        // Where the user looks (the hub log); the journal gets the lines as well.
        std::function<void(const std::string& line)> say;
    };

    // Told the new state on the watch's thread, after its line was said.
    using Listener = std::function<void(State state)>;

    explicit SystemBusWatch(Options options);
    // stop().
    ~SystemBusWatch();
    SystemBusWatch(const SystemBusWatch&) = delete;
    SystemBusWatch& operator=(const SystemBusWatch&) = delete;

    // The watch everything of this process that reaches the system bus reports to and listens to; none (as
    // in most tests) leaves each connection to find its own way back.
    static void setProcessWatch(std::shared_ptr<SystemBusWatch> watch);
    static std::shared_ptr<SystemBusWatch> processWatch();
    // connectionEnded() on the process's watch, when there is one.
    static void report(const std::string& who, const std::string& why);
    // connectionMade() on the process's watch, when there is one.
    static void reportMade();

    // `who`'s connection to the bus ended, for `why`. From any thread, with any lock held; never waits.
    void connectionEnded(const std::string& who, const std::string& why);
    // A connection to the bus was just made: while the bus is taken as away, it is looked at now rather than
    // at the next look. From any thread, with any lock held; never waits.
    void connectionMade();

    // From any thread. unlisten() waits for a call of that listener in progress, so never call it from
    // inside a listener or while holding a lock a listener takes.
    uint64_t listen(Listener listener);
    void unlisten(uint64_t id);

    State state() const;
    const std::string& address() const { return address_; }

    // Ends the looks and joins the thread; no listener runs after it returns. Never from a listener.
    void stop();

    // What was lost and what is back, as said.
    static std::string lostLine(const std::string& who, const std::string& why);
    static std::string backLine();

private:
    void run();
    // Looks again until the bus answers; false when stopped first. Called and returns with `lock` held.
    bool waitForReturn(std::unique_lock<std::mutex>& lock);
    void tell(State state);
    void say(const std::string& line);

    Options options_;
    const std::string address_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    State state_ = State::up;
    bool stopped_ = false;
    // A connection was made while away: look now.
    bool lookNow_ = false;
    // A report not looked at yet: who, and why.
    std::optional<std::pair<std::string, std::string>> pending_;
    std::map<uint64_t, Listener> listeners_;
    uint64_t nextListener_ = 1;
    // Held while listeners run and by unlisten(): a listener removed is not running.
    std::mutex calling_;
    // Owner: this watch; made at the first report, joined by stop().
    std::thread thread_;
};

} // namespace velto
