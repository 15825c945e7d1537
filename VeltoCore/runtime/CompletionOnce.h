#pragma once

// A suspended wait, stored until one party completes it, exactly once.
//
// The waiting coroutine's completion handler is kept with the executor it must resume on. Completing posts
// the handler there (never runs it inline), so the completer may have just released its own lock and nothing
// it holds is re-entered. The object is move-only and empties itself on completion: whoever takes it out of a
// shared container under a lock is the one party that completes it.
//
// A completer that holds no lock and may be re-entered can instead resume the waiter on the spot
// (succeedHere), which saves a trip through the executor's queue and, from another thread, a wake-up.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <exception>
#include <utility>

namespace velto {

namespace asio = boost::asio;

// What a cancelled wait or task ends with: asio's operation_aborted, as its own timers and sockets throw it.
std::exception_ptr cancellationError();
// Whether an exception is a cancellation (operation_aborted), rather than a failure worth reporting.
bool isCancellation(const std::exception_ptr& error) noexcept;

template <typename... Values> class CompletionOnce {
public:
    using Signature = void(std::exception_ptr, Values...);

    CompletionOnce() = default;

    // Takes the completion handler handed to an initiation (asio::async_initiate with this Signature).
    template <typename Handler>
    explicit CompletionOnce(Handler&& handler)
        : executor_(asio::get_associated_executor(handler, asio::system_executor()))
        , slot_(asio::get_associated_cancellation_slot(handler))
        , handler_(std::forward<Handler>(handler)) {}

    CompletionOnce(CompletionOnce&&) noexcept = default;
    // Asio 1.81's any_completion_handler move-assignment wraps the source instead of moving it; swap instead.
    CompletionOnce& operator=(CompletionOnce&& other) noexcept {
        CompletionOnce taken(std::move(other));
        swap(taken);
        return *this;
    }
    CompletionOnce(const CompletionOnce&) = delete;
    CompletionOnce& operator=(const CompletionOnce&) = delete;

    // True while the wait is pending.
    explicit operator bool() const noexcept { return bool(handler_); }

    // Installs `react` as the response to the waiting task's cancellation, when its handler can be cancelled.
    // `react` runs on the thread that emits the cancellation; it must find and take this wait out of wherever
    // it is stored (under that owner's lock) and complete it only if it was still there. Call during
    // initiation.
    template <typename React> void onCancel(React react) {
        if (slot_.is_connected()) slot_.template emplace<CancelReaction<React>>(std::move(react));
    }

    void swap(CompletionOnce& other) noexcept {
        std::swap(executor_, other.executor_);
        std::swap(slot_, other.slot_);
        handler_.swap(other.handler_);
    }

    void succeed(Values... values) { complete<false>(nullptr, std::move(values)...); }
    void fail(std::exception_ptr error) { complete<false>(std::move(error), Values{}...); }
    // Resumes the waiter before returning when its executor lets this thread run it now (asio::dispatch: a
    // strand of the context this thread runs, and not busy elsewhere); otherwise as succeed().
    void succeedHere(Values... values) { complete<true>(nullptr, std::move(values)...); }

private:
    template <typename React> struct CancelReaction {
        explicit CancelReaction(React r)
            : react(std::move(r)) {}
        void operator()(asio::cancellation_type_t) { react(); }
        React react;
    };

    template <bool here> void complete(std::exception_ptr error, Values... values) {
        if (!handler_) return;
        auto resume = [handler = std::move(handler_), slot = slot_, error = std::move(error),
                       ... values = std::move(values)]() mutable {
            // Runs on the waiter's executor, where cancellations are emitted, so the slot is not in use.
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(error), std::move(values)...);
        };
        if constexpr (here)
            asio::dispatch(executor_, std::move(resume));
        else
            asio::post(executor_, std::move(resume));
    }

    asio::any_io_executor executor_;
    asio::cancellation_slot slot_;
    asio::any_completion_handler<Signature> handler_;
};

} // namespace velto
