#include "VeltoCore/runtime/VirtualClock.h"

#include "VeltoCore/runtime/CompletionOnce.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velto {

namespace {
// A task that keeps posting to itself never lets the executors go idle; fail loudly instead of spinning.
constexpr int kMaxIdleRounds = 1'000'000;

// (deadline, identifier): the map's order is the order due sleepers are woken in.
using SleeperKey = std::pair<int64_t, int64_t>;
} // namespace

struct VirtualClock::State {
    mutable std::mutex mutex;
    VirtualInstant current;
    int64_t nextID = 0;
    std::map<SleeperKey, CompletionOnce<>> sleepers;
    // Read and written only by the driving thread.
    std::vector<asio::io_context*> contexts;

    void cancel(SleeperKey key) {
        CompletionOnce<> waiter;
        {
            std::lock_guard lock(mutex);
            auto it = sleepers.find(key);
            if (it == sleepers.end()) return; // already woken
            waiter = std::move(it->second);
            sleepers.erase(it);
        }
        waiter.fail(cancellationError());
    }

    void registerSleeper(VirtualInstant deadline, CompletionOnce<> waiter,
                         const std::shared_ptr<State>& self) {
        int64_t id;
        {
            std::lock_guard lock(mutex);
            id = ++nextID;
        }
        const SleeperKey key{deadline.nanoseconds, id};
        // Installed outside the lock; cancellation is emitted on this task's executor, which is running us.
        waiter.onCancel([weak = std::weak_ptr<State>(self), key] {
            if (auto state = weak.lock()) state->cancel(key);
        });
        {
            std::lock_guard lock(mutex);
            if (current < deadline) {
                sleepers.emplace(key, std::move(waiter));
                return;
            }
        }
        waiter.succeed();
    }

    struct SleepInitiation {
        std::shared_ptr<State> state;
        VirtualInstant deadline;

        template <typename Handler> void operator()(Handler&& handler) const {
            state->registerSleeper(deadline, CompletionOnce<>(std::forward<Handler>(handler)), state);
        }
    };
};

VirtualClock::VirtualClock(VirtualInstant start)
    : state_(std::make_shared<State>()) {
    state_->current = start;
}

VirtualClock::~VirtualClock() {
    std::map<SleeperKey, CompletionOnce<>> left;
    {
        std::lock_guard lock(state_->mutex);
        left.swap(state_->sleepers);
    }
    for (auto& [key, waiter] : left)
        waiter.fail(cancellationError());
}

void VirtualClock::drive(asio::io_context& context) {
    state_->contexts.push_back(&context);
}

SleepInstant VirtualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->current;
}

int64_t VirtualClock::sleeperCount() const {
    std::lock_guard lock(state_->mutex);
    return int64_t(state_->sleepers.size());
}

asio::awaitable<void> VirtualClock::sleep(VirtualInstant until, std::optional<Duration>) {
    return sleepUntil(until);
}

asio::awaitable<void> VirtualClock::sleepUntil(SleepInstant deadline) {
    // The initiation holds the state, so a sleeping task keeps its clock's bookkeeping alive.
    State::SleepInitiation initiation{state_, deadline};
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        initiation, asio::use_awaitable);
}

void VirtualClock::advance(VirtualInstant to) {
    std::vector<CompletionOnce<>> due;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->current < to) state_->current = to;
        auto& sleepers = state_->sleepers;
        const auto end =
            sleepers.upper_bound({state_->current.nanoseconds, std::numeric_limits<int64_t>::max()});
        for (auto it = sleepers.begin(); it != end; it = sleepers.erase(it))
            due.push_back(std::move(it->second));
    }
    for (auto& waiter : due)
        waiter.succeed();
    runUntilIdle();
}

bool VirtualClock::advanceToNextDeadline() {
    VirtualInstant next;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->sleepers.empty()) return false;
        next = {state_->sleepers.begin()->first.first};
    }
    advance(next);
    return true;
}

bool VirtualClock::waitForSleepers(int64_t atLeast, int maxYields) {
    if (maxYields < 0) throw std::invalid_argument("waitForSleepers: maxYields must not be negative");
    for (int i = 0; i < maxYields; ++i) {
        if (sleeperCount() >= atLeast) return true;
        for (auto* context : state_->contexts) {
            if (context->stopped()) context->restart();
            context->poll_one();
        }
    }
    return sleeperCount() >= atLeast;
}

void VirtualClock::runUntilIdle() {
    for (int round = 0; round < kMaxIdleRounds; ++round) {
        std::size_t ran = 0;
        for (auto* context : state_->contexts) {
            // poll() leaves a context that ran out of work stopped; a later wake-up must still run.
            if (context->stopped()) context->restart();
            ran += context->poll();
        }
        if (ran == 0) return;
    }
    throw std::logic_error("virtual clock: the executors never went idle");
}

} // namespace velto
