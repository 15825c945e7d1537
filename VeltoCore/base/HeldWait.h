#pragma once

// A caller that hands work to another thread and waits only so long for it (a read in a folder that may
// stall, a GIO look-up) must tell a worker held in the kernel from one that is merely slow: running, or
// waiting for a CPU on a machine busy with other work. Giving up on the second takes a busy machine for a
// broken folder, and what the work was for is lost for nothing. Every such wait goes through here: only the
// time the worker spends held in the kernel counts towards the caller's wait, up to a longest wait in all.
// A thread a person waits on (the GUI thread once its windows answer) never waits past its own bound,
// whatever the work does: a window that stops answering for seconds is worse than an answer "cannot tell".

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace velto {

// Where a worker thread stood as it took up a piece of work.
struct WorkTaken {
    // The worker's thread; 0 while the work waits its turn.
    pid_t thread = 0;
    std::chrono::steady_clock::time_point at;
    // The time the worker had run and waited for a CPU by then, in ns; none where the kernel keeps no count.
    std::optional<std::uint64_t> busy;

    // The calling thread taking up work now.
    static WorkTaken now();

    // How long the work has been held in the kernel by `now`: the time since it was taken, less the time its
    // worker ran or waited for a CPU meanwhile. None while it waits its turn, or while its worker is running
    // or waiting for a CPU: it is not held then.
    std::optional<std::chrono::nanoseconds> heldInKernel(std::chrono::steady_clock::time_point now) const;
};

// The longest a caller waits for work that is not held in the kernel: it ends on its own, however busy the
// machine, and a caller waiting longer would itself stop answering.
inline constexpr std::chrono::milliseconds kLongestWorkWait{6000};

// How often a caller looks again at work that runs, or waits for a CPU, past its wait.
inline constexpr std::chrono::milliseconds kWorkLookAgain{100};

namespace detail {
inline thread_local bool personWaits = false;
} // namespace detail

// Marks the calling thread as one a person waits on (or no longer): its waits here end at the caller's
// own bound.
inline void setPersonWaitsOnThisThread(bool waits) {
    detail::personWaits = waits;
}
inline bool personWaitsOnThisThread() {
    return detail::personWaits;
}

// Waits on `changed`, with `lock` held on entry and on return, until `done()`; or until the work `taken()`
// names (read under the lock) has been held in the kernel for `wait`; or `longest` (at least `wait`) has
// passed; on a thread a person waits on, `wait` in all. Whether `done()`.
template <class Done, class Taken>
bool waitUnlessHeld(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                    std::chrono::nanoseconds wait, Done done, Taken taken,
                    std::chrono::nanoseconds longest = kLongestWorkWait) {
    const auto began = std::chrono::steady_clock::now();
    const auto last = personWaitsOnThisThread() ? wait : std::max(wait, longest);
    std::chrono::nanoseconds next = wait;
    for (;;) {
        if (changed.wait_for(lock, next, done)) return true;
        const auto now = std::chrono::steady_clock::now();
        const auto left = last - (now - began);
        if (left <= std::chrono::nanoseconds::zero()) return false;
        const WorkTaken mark = taken();
        lock.unlock();
        const auto held = mark.heldInKernel(now);
        lock.lock();
        if (done()) return true;
        if (held && *held >= wait) return false;
        next = std::min<std::chrono::nanoseconds>(held ? wait - *held : kWorkLookAgain, left);
    }
}

} // namespace velto
