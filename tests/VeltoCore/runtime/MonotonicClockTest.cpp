#include "VeltoCore/runtime/MonotonicClock.h"

#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/runtime/CompletionOnce.h"
#include "tests/support/RefusedCall.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

// The exit status of a child that could not make the process its check needs.
constexpr int kCannotSetUp = 77;

// Runs `check` in a process whose boot clock is `suspended` ahead of its monotonic clock, as on a machine
// that has slept that long, and returns its exit status; none where time namespaces cannot be made.
std::optional<int> afterASuspendOf(std::chrono::seconds suspended, int (*check)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The namespace takes the offset before its first process starts: the grandchild runs the check.
        if (::unshare(CLONE_NEWTIME) != 0) ::_exit(kCannotSetUp);
        char offsets[64];
        const int length = std::snprintf(offsets, sizeof offsets, "boottime %lld 0\n",
                                         static_cast<long long>(suspended.count()));
        const int fd = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, offsets, size_t(length)) != length) ::_exit(kCannotSetUp);
        ::close(fd);
        const pid_t inner = ::fork();
        if (inner == 0) ::_exit(check());
        int status = 0;
        if (inner < 0 || ::waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) ::_exit(99);
        ::_exit(WEXITSTATUS(status));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == kCannotSetUp) return std::nullopt;
    return WEXITSTATUS(status);
}

int64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TEST(ContinuousClocksTest, CountTheTimeTheMachineSpentSuspended) {
    // Bit 1: the timestamp source, bit 2: the sleep clock, set when it missed the suspended hour.
    const auto outcome = afterASuspendOf(1h, [] {
        const int64_t awake = monotonicNanoseconds();
        const int64_t stamped = SystemTimestampSource().nanoseconds();
        const int64_t slept = MonotonicClock().now().nanoseconds;
        const int64_t hour = 3'600'000'000'000;
        // Bit 3: a short sleep on that clock did not end at its deadline (it would take the hour, or none of
        // it, on a timer of another clock).
        asio::io_context io;
        MonotonicClock clock;
        const SleepInstant deadline = clock.now().advanced(20ms);
        bool onTime = false;
        asio::co_spawn(io, clock.sleepUntil(deadline),
                       [&](std::exception_ptr error) { onTime = !error && clock.now() >= deadline; });
        io.run_for(5s);
        return (stamped - awake >= hour ? 0 : 1) | (slept - awake >= hour ? 0 : 2) | (onTime ? 0 : 4);
    });
    if (!outcome) GTEST_SKIP() << "no time namespace here";
    EXPECT_EQ(*outcome, 0);
}

TEST(MonotonicClockTest, SleepsUntilItsDeadlineAndEndsEarlyOnlyWhenCancelled) {
    asio::io_context io;
    MonotonicClock clock;
    const SleepInstant deadline = clock.now().advanced(30ms);
    std::optional<SleepInstant> woke;
    asio::co_spawn(io, clock.sleepUntil(deadline), [&](std::exception_ptr error) {
        if (!error) woke = clock.now();
    });

    asio::cancellation_signal cancel;
    std::exception_ptr cancelled;
    asio::co_spawn(io, clock.sleepFor(1h),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { cancelled = e; }));
    asio::steady_timer soon(io, 5ms);
    soon.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });

    io.run_for(10s);
    ASSERT_TRUE(woke);
    EXPECT_GE(*woke, deadline);
    ASSERT_TRUE(cancelled);
    EXPECT_THROW(std::rethrow_exception(cancelled), boost::system::system_error);
}

TEST(MonotonicClockTest, ReusedTimerSleepsEachTurnAndReturnsQuietlyWhenCancelled) {
    asio::io_context io;
    MonotonicClock clock;
    std::vector<bool> reachedDeadline;
    asio::cancellation_signal cancel;
    std::exception_ptr ended;
    bool done = false;
    auto loop = [&]() -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        const auto timer = clock.timer(co_await asio::this_coro::executor);
        for (int turn = 0; turn < 2; ++turn) {
            const SleepInstant deadline = clock.now().advanced(10ms);
            co_await timer->sleepQuietly(deadline);
            reachedDeadline.push_back(clock.now() >= deadline);
        }
        // Cancelled while it sleeps (the posted emit runs once the coroutine waits): it returns, no throw.
        asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
        co_await timer->sleepQuietly(clock.now().advanced(1h));
        done = true;
    };
    asio::co_spawn(io, loop(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
    io.run_for(10s);
    EXPECT_EQ(reachedDeadline, (std::vector<bool>{true, true}));
    EXPECT_TRUE(done);
    EXPECT_FALSE(ended);
}

// Runs `check` in a child process whose timerfd_create fails with EMFILE, as it does once a process has no
// descriptor left, and returns its exit status; none where the filter cannot be installed. (Exhausting the
// descriptors themselves would also starve the sanitizers, whose checks open pipes.)
std::optional<int> withoutTimerDescriptors(int (*check)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!test::refuseCall(__NR_timerfd_create, EMFILE)) ::_exit(kCannotSetUp);
        ::_exit(check());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == kCannotSetUp) return std::nullopt;
    return WEXITSTATUS(status);
}

TEST(MonotonicClockTest, SleepsWhenTheProcessHasNoDescriptorLeft) {
    // Bit 1: a sleep failed or ended early; bit 2: a reused timer's quiet sleep did; bit 3: a cancelled sleep
    // ended with something other than the cancellation, the only error its callers expect; bit 4: the check
    // found a descriptor.
    const auto outcome = withoutTimerDescriptors([] {
        if (const int spare = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC); spare >= 0) return 8;
        asio::io_context io;
        MonotonicClock clock;
        const SleepInstant deadline = clock.now().advanced(30ms);
        bool slept = false, sleptReused = false;
        asio::co_spawn(io, clock.sleepUntil(deadline),
                       [&](std::exception_ptr error) { slept = !error && clock.now() >= deadline; });
        auto loop = [&]() -> asio::awaitable<void> {
            const auto timer = clock.timer(co_await asio::this_coro::executor);
            co_await timer->sleepQuietly(deadline);
            sleptReused = clock.now() >= deadline;
        };
        asio::co_spawn(io, loop(), [](std::exception_ptr) {});
        asio::cancellation_signal cancel;
        std::exception_ptr cancelled;
        asio::co_spawn(
            io, clock.sleepFor(1h),
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { cancelled = e; }));
        asio::steady_timer soon(io, 5ms);
        soon.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
        io.run_for(10s);
        return (slept ? 0 : 1) | (sleptReused ? 0 : 2) | (isCancellation(cancelled) ? 0 : 4);
    });
    if (!outcome) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(*outcome, 0);
}

// Voluntary context switches of the calling thread so far.
long wakeUps() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

TEST(MonotonicClockTest, ALongSleepWakesTheThreadOnceAtItsEnd) {
    // An idle program sleeps through its long waits: nothing may look at the clock in between.
    asio::io_context io;
    MonotonicClock clock;
    const SleepInstant deadline = clock.now().advanced(1500ms);
    std::optional<SleepInstant> woke;
    asio::co_spawn(io, clock.sleepUntil(deadline), [&](std::exception_ptr error) {
        if (!error) woke = clock.now();
    });
    io.poll(); // the sleep starts
    const long before = wakeUps();
    // run(), as run_for() looks at the clock every second itself; the sleep's end ends it.
    io.run();
    const long woken = wakeUps() - before;
    ASSERT_TRUE(woke);
    EXPECT_GE(*woke, deadline);
    EXPECT_LE(woken, 1);
}

} // namespace
} // namespace velto
