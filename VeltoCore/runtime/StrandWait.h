#pragma once

#include "VeltoCore/runtime/CompletionOnce.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace velto {

namespace detail {

template <class T> struct StrandWait {
    std::mutex mutex;
    CompletionOnce<T> waiter;
    CompletionOnce<T> take() {
        std::lock_guard lock(mutex);
        CompletionOnce<T> taken;
        taken.swap(waiter);
        return taken;
    }
};

template <class T>
asio::awaitable<void> finishInto(asio::awaitable<T> work, std::shared_ptr<StrandWait<T>> wait) {
    std::exception_ptr error;
    std::optional<T> value;
    try {
        value.emplace(co_await std::move(work));
    } catch (...) {
        error = std::current_exception();
    }
    auto waiter = wait->take();
    if (!waiter) co_return;
    if (error)
        waiter.fail(error);
    else
        waiter.succeed(std::move(*value));
}

template <class T, class OnCancel> struct StrandWaitStart {
    asio::any_io_executor strand;
    OnCancel onCancel;
    template <class Handler> void operator()(Handler&& handler, asio::awaitable<T> work) {
        auto wait = std::make_shared<StrandWait<T>>();
        wait->waiter = CompletionOnce<T>(std::forward<Handler>(handler));
        if constexpr (!std::is_same_v<OnCancel, std::nullptr_t>) {
            // Weak: the reaction lives in the caller's cancellation slot, which the caller's frame owns, and
            // the waiter holds that frame. Held strongly, the two would keep each other once the work's own
            // frame went without completing (its context destroyed with the work still waiting).
            auto react = [weak = std::weak_ptr<StrandWait<T>>(wait), onCancel = onCancel] {
                const auto wait = weak.lock();
                if (!wait) return;
                auto waiter = wait->take();
                if (!waiter) return;
                waiter.fail(cancellationError());
                onCancel();
            };
            wait->waiter.onCancel(std::move(react));
        }
        asio::co_spawn(strand, finishInto<T>(std::move(work), wait), asio::detached);
    }
};

} // namespace detail

// Runs `work` on `strand` and waits for its result. The caller's cancellation is not forwarded into the work
// (asio 1.81's co_spawn forwarding can touch freed memory when the work ends just as a cancellation arrives):
// a cancelled caller gets operation_aborted at once and `onCancel` runs on the cancelling thread, to make the
// work end (by closing what it waits on). With `nullptr` the wait cannot be cancelled.
// Not a coroutine itself: g++ 12 mishandles function objects passed by value into coroutine frames.
template <class T, class OnCancel>
asio::awaitable<T> awaitOnStrand(asio::any_io_executor strand, asio::awaitable<T> work, OnCancel onCancel) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, T)>(
        detail::StrandWaitStart<T, OnCancel>{std::move(strand), std::move(onCancel)}, asio::use_awaitable,
        std::move(work));
}

} // namespace velto
