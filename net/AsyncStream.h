#pragma once

// A stream of values from producers on any thread to consumers in coroutines, buffered without limit.

#include "VeltoCore/runtime/CompletionOnce.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velto {

// Copies share one stream. No value is dropped: a slow consumer finds every value buffered in order. After
// finish() the buffered values are still read, then the end. Waiting consumers are served first come, first
// served; a waiting consumer whose task is cancelled ends with operation_aborted and takes nothing.
template <typename T> class AsyncStream {
public:
    AsyncStream()
        : state_(std::make_shared<State>()) {}

    // Ignored once the stream is finished.
    void yield(T value) const {
        Waiter waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            if (state_->waiters.empty()) {
                state_->buffer.push_back(std::move(value));
                return;
            }
            waiter = std::move(state_->waiters.begin()->second);
            state_->waiters.erase(state_->waiters.begin());
        }
        waiter.succeed(std::move(value));
    }

    // Ends the stream after the values already buffered. A second call changes nothing.
    void finish() const {
        std::map<uint64_t, Waiter> waiters;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            state_->finished = true;
            waiters.swap(state_->waiters); // there are waiters only while nothing is buffered
        }
        for (auto& [id, w] : waiters)
            w.succeed(std::nullopt);
    }

    // The next value, waiting for one; none once the stream has ended.
    asio::awaitable<std::optional<T>> next() const {
        // Not a coroutine itself: g++ 12 destroys a temporary inside a co_await expression twice.
        return asio::async_initiate<const asio::use_awaitable_t<>&, typename Waiter::Signature>(
            Initiation{state_}, asio::use_awaitable);
    }

    // A buffered value without waiting.
    std::optional<T> tryNext() const {
        std::lock_guard lock(state_->mutex);
        if (state_->buffer.empty()) return std::nullopt;
        T value = std::move(state_->buffer.front());
        state_->buffer.pop_front();
        return value;
    }

    // Finished and drained.
    bool hasEnded() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished && state_->buffer.empty();
    }

private:
    using Waiter = CompletionOnce<std::optional<T>>;

    struct State {
        std::mutex mutex;
        std::deque<T> buffer;
        std::map<uint64_t, Waiter> waiters; // by arrival
        uint64_t nextWaiter = 0;
        bool finished = false;

        void cancel(uint64_t id) {
            Waiter waiter;
            {
                std::lock_guard lock(mutex);
                const auto it = waiters.find(id);
                if (it == waiters.end()) return; // already served
                waiter = std::move(it->second);
                waiters.erase(it);
            }
            waiter.fail(cancellationError());
        }
    };

    struct Initiation {
        std::shared_ptr<State> state;

        template <typename Handler> void operator()(Handler&& handler) const {
            Waiter waiter(std::forward<Handler>(handler));
            std::unique_lock lock(state->mutex);
            if (!state->buffer.empty() || state->finished) {
                std::optional<T> value;
                if (!state->buffer.empty()) {
                    value = std::move(state->buffer.front());
                    state->buffer.pop_front();
                }
                lock.unlock();
                waiter.succeed(std::move(value));
                return;
            }
            const uint64_t id = state->nextWaiter++;
            waiter.onCancel([weak = std::weak_ptr<State>(state), id] {
                if (const auto s = weak.lock()) s->cancel(id);
            });
            state->waiters.emplace(id, std::move(waiter));
        }
    };

    std::shared_ptr<State> state_;
};

} // namespace velto
