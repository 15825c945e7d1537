#pragma once

// A call away from the caller's executor, as offThread makes it, that the caller waits for only so long.

#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/actions/OffThreadCalls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>

namespace velto {

namespace detail {

// Ends the wait of an offThreadWithin call once its time is over, unless the call ended it first.
template <class Resume>
asio::awaitable<void> resumeOnceOver(std::shared_ptr<SleepClock> clock, Duration limit,
                                     std::shared_ptr<Resume> resume) {
    // Not folded into one condition: g++ 12's ThreadSanitizer build miscompiles that await and crashes in it.
    const SleepInstant deadline = clock->now().advanced(limit);
    const bool over = co_await sleepQuietly(*clock, deadline);
    if (over) resume->resumeReturning(std::nullopt);
}

template <class F> struct OffThreadWithinStart {
    asio::any_io_executor executor;
    std::shared_ptr<SleepClock> clock;
    Duration limit;
    F call;

    template <class Handler> void operator()(Handler&& handler) {
        using R = std::invoke_result_t<F&>;
        using Resume = ResumeOnceReturning<std::optional<R>>;
        auto waiter = asio::get_associated_executor(handler, asio::system_executor());
        auto resume = std::make_shared<Resume>(std::forward<Handler>(handler));
        if (!resume->isPending()) return;
        asio::co_spawn(waiter, resumeOnceOver(clock, limit, resume), asio::detached);
        startCall(executor, std::move(resume),
                  [call = std::move(call)]() mutable { return std::optional<R>(call()); });
    }
};

} // namespace detail

// As offThread, waiting at most `limit` on `clock`: none once the time is over first. The call runs on to its
// end all the same, and what it returns then is dropped: it captures copies of what it uses, never
// references.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>>
offThreadWithin(asio::any_io_executor executor, std::shared_ptr<SleepClock> clock, Duration limit, F call) {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
        detail::OffThreadWithinStart<F>{std::move(executor), std::move(clock), limit, std::move(call)},
        asio::use_awaitable);
}

} // namespace velto
