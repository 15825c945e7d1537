#pragma once

// Runs calls that may block (a launch that forks and waits for the exec, a scan of /proc, a round trip to the
// window manager) away from the caller's executor, so the hub's main executor never waits for them. The
// awaiting coroutine resumes on its own executor with the call's result, or with its exception. A call once
// started runs to its end: cancelling the caller does not cut it short. A call whose caller's executor has
// refused resumptions by the time it would start (refuseResumptions: a quit) is not started at all.

#include "VeltoCore/runtime/ResumeOnce.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
} // namespace boost::asio

namespace velto {

namespace asio = boost::asio;

namespace detail {

// Makes `call` on `executor` (at once, without one) and resumes `resume` with its result or its exception,
// unless something resumed it first (a quit, a time limit). Either way the caller resumes through its own
// executor's queue, never inside this call.
template <class Resume, class F>
void startCall(const asio::any_io_executor& executor, std::shared_ptr<Resume> resume, F call) {
    auto work = [resume, call = std::move(call)]() mutable {
        // Refused while it waited for a thread: nobody is left to use what it would do.
        if (!resume->isPending()) return;
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                call();
                resume->resume();
            } else {
                resume->resumeReturning(call());
            }
        } catch (...) {
            resume->resume(std::current_exception());
        }
    };
    if (executor)
        asio::post(executor, std::move(work));
    else
        work();
}

template <class F> struct OffThreadStart {
    asio::any_io_executor executor;
    F call;

    template <class Handler> void operator()(Handler&& handler) {
        using R = std::invoke_result_t<F&>;
        using Resume = std::conditional_t<std::is_void_v<R>, ResumeOnce, ResumeOnceReturning<R>>;
        auto resume = std::make_shared<Resume>(std::forward<Handler>(handler));
        // Refused as it began to wait (a quit): its frame is going, so nothing is started for it.
        if (!resume->isPending()) return;
        startCall(executor, std::move(resume), std::move(call));
    }
};

template <class T> inline constexpr bool isBorrowed = std::is_pointer_v<T>;
template <class C, class Traits> inline constexpr bool isBorrowed<std::basic_string_view<C, Traits>> = true;
template <class T> inline constexpr bool isBorrowed<std::reference_wrapper<T>> = true;

} // namespace detail

// Runs `call` on `executor` and resumes the awaiting coroutine on its own executor with the result. With no
// executor the call is made at once, where it is awaited. Not a coroutine: g++ 12 mishandles function objects
// passed by value into coroutine frames.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> offThread(asio::any_io_executor executor, F call) {
    using R = std::invoke_result_t<F&>;
    using Signature =
        std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                           void(std::exception_ptr, std::conditional_t<std::is_void_v<R>, int, R>)>;
    return asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
        detail::OffThreadStart<F>{std::move(executor), std::move(call)}, asio::use_awaitable);
}

// The same for `call(inputs...)`, made on copies of `inputs` that the call owns. For a call whose caller may
// be destroyed while it runs (a coroutine frame that a quit unwinds): `call` captures nothing, and no input
// is a pointer or a view into something the caller keeps, so nothing the call reads can go before it ends.
template <class F, class... Inputs>
asio::awaitable<std::invoke_result_t<F&, Inputs&...>> offThreadOwning(asio::any_io_executor executor, F call,
                                                                      Inputs... inputs) {
    static_assert(std::is_empty_v<F> || std::is_member_function_pointer_v<F>,
                  "the call captures nothing: pass what it uses as inputs");
    static_assert((!detail::isBorrowed<Inputs> && ...), "each input is a value the call owns");
    auto owning = [call, ... inputs = std::move(inputs)]() mutable { return std::invoke(call, inputs...); };
    return offThread(std::move(executor), std::move(owning));
}

class OffThreadCalls {
public:
    // On `threads` threads of its own.
    explicit OffThreadCalls(std::size_t threads);
    // On `executor`, which its owner runs and keeps.
    explicit OffThreadCalls(asio::any_io_executor executor);
    // Waits for the calls under way; calls still queued are dropped and their callers not resumed.
    ~OffThreadCalls();
    OffThreadCalls(const OffThreadCalls&) = delete;
    OffThreadCalls& operator=(const OffThreadCalls&) = delete;

    // The same now, while the executor's context lives on for those who keep this object (a launcher
    // watching its children there). Called again, it does nothing; never from one of its own threads.
    void stop();
    // A handle on `calls` whose last copy stops them and then lets go of `calls`. Its holder declares it
    // after what the calls use, so that the calls under way end before those go. `cutShort`, when given,
    // runs first: it ends calls under way that would wait on someone (a dialog the user has not answered).
    static std::shared_ptr<OffThreadCalls> stoppingHandle(std::shared_ptr<OffThreadCalls> calls,
                                                          std::function<void()> cutShort = {});

    const asio::any_io_executor& executor() const { return executor_; }

    template <class F> asio::awaitable<std::invoke_result_t<F&>> run(F call) const {
        return offThread(executor_, std::move(call));
    }

private:
    std::unique_ptr<asio::thread_pool> pool_;
    asio::any_io_executor executor_;
};

} // namespace velto
