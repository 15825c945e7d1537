#include "VeltoMac/app/StopDeadline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace velto {

namespace {

// Read ends are the owners'; the write ends are read by signal handlers, hence atomics.
int deadlineRead = -1;
std::atomic<int> deadlineWrite{-1};
int signalRead = -1;
std::atomic<int> signalWrite{-1};
// Lock-free, so that a signal handler may set them.
std::atomic<bool> stopRequested{false};
std::atomic<int> stopSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Wakes StopDeadline's watcher: kArm starts the deadline, kStopped ends the watch.
constexpr char kArm = 'a';
constexpr char kStopped = 's';
// How long the way out waits for its save.
constexpr auto kSaveLimit = std::chrono::seconds(1);

void writeByte(const std::atomic<int>& fd, char byte) {
    if (const int to = fd.load(); to >= 0) {
        [[maybe_unused]] const auto written = ::write(to, &byte, 1);
    }
}

// The next byte within `timeout` (negative: none), or 0 when none came.
char nextByte(int timeout) {
    pollfd ready{deadlineRead, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&ready, 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        char byte = 0;
        if (n > 0 && ::read(deadlineRead, &byte, 1) == 1) return byte;
        if (n == 0) return 0;
    }
}

void onSignal(int number) {
    const int saved = errno;
    int none = 0;
    stopSignal.compare_exchange_strong(none, number);
    StopSignals::request();
    errno = saved;
}

void onBrokenPipe(int) {}

} // namespace

StopDeadline::StopDeadline(std::chrono::milliseconds limit, std::chrono::milliseconds withoutDisplay,
                           std::function<bool()> displayGone)
    : limit_(limit)
    , withoutDisplay_(withoutDisplay)
    , displayGone_(std::move(displayGone))
    , errors_(STDERR_FILENO) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    deadlineRead = ends[0];
    deadlineWrite = ends[1];
    // Both are the owner's, which joins them: the destructor tells them that the stop has ended.
    saver_ = std::thread([this] { keepSaving(); });
    thread_ = std::thread([this] { watch(); });
}

StopDeadline::~StopDeadline() {
    if (thread_.joinable()) {
        writeByte(deadlineWrite, kStopped);
        thread_.join();
    }
    if (saver_.joinable()) {
        {
            std::lock_guard lock(savingMutex_);
            stopSaving_ = true;
        }
        savingChanged_.notify_all();
        saver_.join();
    }
    if (const int fd = deadlineWrite.exchange(-1); fd >= 0) ::close(fd);
    if (deadlineRead >= 0) ::close(std::exchange(deadlineRead, -1));
}

void StopDeadline::saveAtDeadline(std::function<void()> save) {
    if (saveHeld_ || !save) return;
    saveHeld_ = std::make_unique<std::function<void()>>(std::move(save));
    save_ = saveHeld_.get();
}

void StopDeadline::started() {
    started_ = true;
}

void StopDeadline::arm() {
    writeByte(deadlineWrite, kArm);
}

void StopDeadline::watch() {
    char byte = 0;
    while ((byte = nextByte(-1)) != kArm)
        if (byte == kStopped) return;
    using Clock = std::chrono::steady_clock;
    auto until = Clock::now() + limit_;
    bool shortened = false;
    for (;;) {
        if (!shortened && displayGone_ && displayGone_()) {
            shortened = true;
            until = std::min(until, Clock::now() + withoutDisplay_);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        // Looks at the display's state a few times a second.
        if ((byte = nextByte(int(std::min<int64_t>(left.count(), 100)))) == kStopped) return;
    }
    // No stdio: the thread this waits for may hold its lock, blocked on a reader that does not read.
    constexpr std::string_view leaving = "velto-mac: the stop did not end in time; leaving now\n";
    constexpr std::string_view leavingStart =
        "velto-mac: asked to stop while starting, and the start did not come back in time; leaving now\n";
    errors_.write(started_ ? leaving : leavingStart);
    if (save_.load() && saver_.joinable()) {
        std::unique_lock lock(savingMutex_);
        saveNow_ = true;
        savingChanged_.notify_all();
        if (!savingChanged_.wait_for(lock, kSaveLimit, [this] { return saved_; }))
            errors_.write("velto-mac: the last save did not end in time either\n");
    }
    ::_exit(1);
}

void StopDeadline::keepSaving() {
    std::unique_lock lock(savingMutex_);
    savingChanged_.wait(lock, [this] { return saveNow_ || stopSaving_; });
    if (stopSaving_) return;
    lock.unlock();
    if (const auto* save = save_.load()) (*save)();
    lock.lock();
    saved_ = true;
    savingChanged_.notify_all();
}

StopSignals::StopSignals() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signalRead = ends[0];
    signalWrite = ends[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previousInterrupt_);
    ::sigaction(SIGTERM, &action, &previousTerminate_);
    // A terminal that hangs up (its window closed) ends the programs started from it, as a logout does. Under
    // nohup, which leaves SIGHUP ignored for the whole life of the program, it stays ignored.
    ::sigaction(SIGHUP, nullptr, &previousHangUp_);
    if (previousHangUp_.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &action, nullptr);
}

StopSignals::~StopSignals() {
    if (signalRead < 0) return;
    ::sigaction(SIGINT, &previousInterrupt_, nullptr);
    ::sigaction(SIGTERM, &previousTerminate_, nullptr);
    ::sigaction(SIGHUP, &previousHangUp_, nullptr);
    if (const int fd = signalWrite.exchange(-1); fd >= 0) ::close(fd);
    ::close(std::exchange(signalRead, -1));
}

int StopSignals::descriptor() const {
    return signalRead;
}

void StopSignals::drain() {
    char drained[16];
    while (::read(signalRead, drained, sizeof drained) > 0) {
    }
}

void StopSignals::takeBrokenPipesAsErrors() {
    struct sigaction action {};
    action.sa_handler = onBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

void StopSignals::request() {
    stopRequested = true;
    writeByte(signalWrite, 1);
    StopDeadline::arm();
}

bool StopSignals::requested() {
    return stopRequested;
}

int StopSignals::signalNumber() {
    return stopSignal;
}

} // namespace velto
