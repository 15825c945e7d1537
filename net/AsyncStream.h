#pragma once

// A stream of values from producers on any thread to consumers in coroutines, buffered without limit.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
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
        std::unique_lock lock(state_->mutex);
        if (state_->finished) return;
        if (state_->waiters.empty()) {
            state_->buffer.push_back(std::move(value));
            return;
        }
        Waiter waiter = std::move(state_->waiters.front());
        state_->waiters.pop_front();
        lock.unlock();
        complete(std::move(waiter), nullptr, std::move(value));
    }

    // Ends the stream after the values already buffered. A second call changes nothing.
    void finish() const {
        std::list<Waiter> waiters;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            state_->finished = true;
            waiters.swap(state_->waiters); // there are waiters only while nothing is buffered
        }
        for (Waiter& w : waiters)
            complete(std::move(w), nullptr, std::nullopt);
    }

    // The next value, waiting for one; none once the stream has ended.
    boost::asio::awaitable<std::optional<T>> next() const {
        // Not a coroutine itself: g++ 12 destroys a temporary inside a co_await expression twice.
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
            Initiation{state_}, boost::asio::use_awaitable);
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
    using Signature = void(std::exception_ptr, std::optional<T>);
    using Handler = boost::asio::any_completion_handler<Signature>;

    struct Waiter {
        uint64_t id = 0;
        Handler handler;
        boost::asio::any_io_executor executor;
        boost::asio::cancellation_slot slot;
    };

    struct State {
        std::mutex mutex;
        std::deque<T> buffer;
        std::list<Waiter> waiters;
        bool finished = false;
        uint64_t nextWaiterID = 0;

        // No copy of the stream is left, so nothing can be yielded any more: waiting consumers see the end.
        ~State() {
            for (Waiter& w : waiters)
                complete(std::move(w), nullptr, std::nullopt);
        }
    };

    // Posted, never run inline, so the completer's locks are released before the consumer resumes.
    static void complete(Waiter waiter, std::exception_ptr error, std::optional<T> value) {
        boost::asio::post(waiter.executor, [handler = std::move(waiter.handler), slot = waiter.slot,
                                            error = std::move(error), value = std::move(value)]() mutable {
            // On the consumer's executor, where its cancellation is emitted, so the slot is not in use.
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(error), std::move(value));
        });
    }

    struct CancelWaiter {
        std::weak_ptr<State> state;
        uint64_t id;
        void operator()(boost::asio::cancellation_type_t) const {
            const auto s = state.lock();
            if (!s) return;
            std::unique_lock lock(s->mutex);
            for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
                if (it->id != id) continue;
                Waiter waiter = std::move(*it);
                s->waiters.erase(it);
                lock.unlock();
                complete(std::move(waiter),
                         std::make_exception_ptr(
                             boost::system::system_error(boost::asio::error::operation_aborted)),
                         std::nullopt);
                return;
            }
        }
    };

    struct Initiation {
        std::shared_ptr<State> state;

        template <typename CompletionHandler> void operator()(CompletionHandler&& handler) const {
            auto executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(state->mutex);
            if (!state->buffer.empty() || state->finished) {
                std::optional<T> value;
                if (!state->buffer.empty()) {
                    value = std::move(state->buffer.front());
                    state->buffer.pop_front();
                }
                lock.unlock();
                complete(Waiter{0, Handler(std::forward<CompletionHandler>(handler)), executor, {}}, nullptr,
                         std::move(value));
                return;
            }
            const uint64_t id = state->nextWaiterID++;
            state->waiters.push_back(
                Waiter{id, Handler(std::forward<CompletionHandler>(handler)), executor, slot});
            if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{state, id});
        }
    };

    std::shared_ptr<State> state_;
};

} // namespace velto
