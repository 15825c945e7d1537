/*
 * Finds out whether the system bus has gone and waits for its return, on one worker thread.
 * connectionEnded() leaves a report and starts that thread if need be; run() probes the address
 * and, when nothing answers, marks the bus away, announces it and polls in waitForReturn() until
 * it is back. mutex_ guards the state, the pending report and the listeners, and is released
 * during probes, log lines and listener calls. Where calling_ and mutex_ are both taken, calling_
 * comes first.
 */
#include "platform/linux/dbus/SystemBusWatch.h"

#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/dbus/BusAddress.h"

#include <algorithm>

namespace velto {

namespace {

const Logger kLog{kMacSubsystem, "dbus"};

std::mutex processMutex;
std::shared_ptr<SystemBusWatch> processWatchInstance;

} // namespace

std::string SystemBusWatch::lostLine(const std::string& who, const std::string& why) {
    return "system bus: the system bus went away (" + who + ": " + why +
           ") - discovery on the local network, Bluetooth, and locking the screen or setting the brightness "
           "through logind are off until it returns";
}

std::string SystemBusWatch::backLine() {
    return "system bus: the system bus is back - discovery on the local network and Bluetooth are taken up "
           "again, and logind is asked again at its next use";
}

// options_ has to stay declared before address_, which is initialised from it.
SystemBusWatch::SystemBusWatch(Options options)
    : options_(std::move(options))
    , address_(options_.address.empty() ? busaddress::defaultAddress(busaddress::Bus::system)
                                        : options_.address) {
    if (!options_.reachable)
        options_.reachable = [](const std::string& address) { return busaddress::isReachable(address); };
}

SystemBusWatch::~SystemBusWatch() {
    // Destroying a std::thread that is still joinable terminates the process, so the worker is
    // joined first.
    stop();
}

void SystemBusWatch::setProcessWatch(std::shared_ptr<SystemBusWatch> watch) {
    std::shared_ptr<SystemBusWatch> previous;
    {
        std::lock_guard lock(processMutex);
        previous = std::exchange(processWatchInstance, std::move(watch));
    }
    // A watch let go here is stopped outside the lock: its listeners may be reporting.
}

std::shared_ptr<SystemBusWatch> SystemBusWatch::processWatch() {
    std::lock_guard lock(processMutex);
    return processWatchInstance;
}

void SystemBusWatch::report(const std::string& who, const std::string& why) {
    // The copied pointer keeps the watch alive through the call, even if setProcessWatch()
    // replaces it meanwhile.
    if (auto watch = processWatch()) watch->connectionEnded(who, why);
}

void SystemBusWatch::reportMade() {
    if (auto watch = processWatch()) watch->connectionMade();
}

SystemBusWatch::State SystemBusWatch::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void SystemBusWatch::connectionEnded(const std::string& who, const std::string& why) {
    std::lock_guard lock(mutex_);
    // Already gone, or being looked at: the first report is the one said.
    if (stopped_ || state_ == State::away || pending_) return;
    pending_.emplace(who, why);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
}

void SystemBusWatch::connectionMade() {
    std::lock_guard lock(mutex_);
    if (stopped_ || state_ != State::away) return;
    lookNow_ = true;
    wake_.notify_one();
}

void SystemBusWatch::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopped_ || pending_; });
        if (stopped_) return;
        // Copied because the lock is dropped for the probe. pending_ stays set until the probe is
        // over, so connectionEnded() turns away reports that arrive meanwhile.
        const auto [who, why] = *pending_;
        lock.unlock();
        const bool there = options_.reachable(address_);
        lock.lock();
        pending_.reset();
        // stop() may have come during the probe; its result is then dropped.
        if (stopped_) return;
        if (there) {
            // A bus still there dropped this one connection, which finds its own way back.
            kLog("system bus: a connection ended (" + who + ": " + why + "), while the bus still answers");
            continue;
        }
        // From here until the return connectionEnded() ignores reports, so one outage gives one
        // lost line.
        state_ = State::away;
        lock.unlock();
        say(lostLine(who, why));
        tell(State::away);
        lock.lock();
        if (!waitForReturn(lock)) return;
        state_ = State::up;
        lock.unlock();
        say(backLine());
        tell(State::up);
        lock.lock();
    }
}

// The pause doubles after each failed look, up to longestPause: by default 250, 500, 1000, 2000,
// 4000, 8000, then 10000 ms. lookNow_ cuts a pause short without resetting its length; set during
// a probe that fails, it makes the next wait return at once.
bool SystemBusWatch::waitForReturn(std::unique_lock<std::mutex>& lock) {
    auto pause = options_.firstLook;
    for (;;) {
        wake_.wait_for(lock, pause, [this] { return stopped_ || lookNow_; });
        if (stopped_) return false;
        lookNow_ = false;
        lock.unlock();
        // Each look is one connect() to the socket.
        const bool back = options_.reachable(address_);
        lock.lock();
        if (stopped_) return false;
        if (back) return true;
        pause = std::min(pause * 2, options_.longestPause);
    }
}

void SystemBusWatch::tell(State state) {
    std::lock_guard calling(calling_);
    std::map<uint64_t, Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        // With a copy the listeners run without mutex_, so they may call state() or listen(). One
        // added meanwhile first hears of the next change.
        listeners = listeners_;
    }
    for (const auto& [id, listener] : listeners)
        listener(state);
}

void SystemBusWatch::say(const std::string& line) {
    kLog(line);
    if (options_.say) options_.say(line);
}

uint64_t SystemBusWatch::listen(Listener listener) {
    std::lock_guard lock(mutex_);
    const uint64_t id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void SystemBusWatch::unlisten(uint64_t id) {
    std::lock_guard calling(calling_);
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void SystemBusWatch::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        listeners_.clear();
        // Moved out under the lock but joined outside it, since run() needs mutex_ to see stopped_
        // and finish. A later stop() finds nothing to join.
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

} // namespace velto
