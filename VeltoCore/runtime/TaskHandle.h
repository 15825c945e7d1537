#pragma once

// A spawned coroutine kept in a field: cancellable from any thread, awaitable, and never silent about
// failing.

#include "VeltoCore/base/VeltoLog.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace velto {

namespace asio = boost::asio;

inline constexpr Logger kTaskLogger{kMacSubsystem, "task"};

class TaskHandle {
public:
    // An empty handle: cancel() and join() do nothing.
    TaskHandle() = default;

    // Starts `body` on `executor` (a serial one: a strand or a single-threaded context). `body` is a callable
    // returning asio::awaitable<void>, kept alive until the task ends, or an awaitable itself. An exception
    // that escapes it is logged under `logger` with the task's name; a cancellation ends the task quietly.
    // Dropping the handle neither cancels nor stops the task.
    template <typename Body>
    static TaskHandle spawn(const asio::any_io_executor& executor, std::string name, Body body,
                            Logger logger = kTaskLogger) {
        return start(executor, std::move(name), logger, makeBody(std::move(body)));
    }

    // Asks the task to stop. The cancellation is emitted on the task's own executor, never on the caller's
    // thread. Safe from any thread and any number of times; does nothing once the task has ended.
    void cancel() const;
    bool isFinished() const;
    // Returns when the task has ended, whatever its outcome. Throws the cancellation error when the awaiting
    // task is cancelled first (the awaited task goes on).
    asio::awaitable<void> join() const;

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    struct State;
    struct Body {
        virtual ~Body() = default;
        virtual asio::awaitable<void> run() = 0;
    };
    template <typename F> struct CallableBody final : Body {
        explicit CallableBody(F f)
            : f(std::move(f)) {}
        // A coroutine lambda's captures live in `f`, which lives as long as the task.
        asio::awaitable<void> run() override { return f(); }
        F f;
    };
    struct AwaitableBody final : Body {
        explicit AwaitableBody(asio::awaitable<void> a)
            : a(std::move(a)) {}
        asio::awaitable<void> run() override { return std::move(a); }
        asio::awaitable<void> a;
    };

    template <typename B> static std::unique_ptr<Body> makeBody(B body) {
        if constexpr (std::is_same_v<B, asio::awaitable<void>>)
            return std::make_unique<AwaitableBody>(std::move(body));
        else
            return std::make_unique<CallableBody<B>>(std::move(body));
    }

    static TaskHandle start(const asio::any_io_executor& executor, std::string name, Logger logger,
                            std::unique_ptr<Body> body);

    std::shared_ptr<State> state_;
};

// A one-line description of a failure for logs: a VeltoError's description, otherwise what().
std::string describeError(const std::exception_ptr& error);

} // namespace velto
