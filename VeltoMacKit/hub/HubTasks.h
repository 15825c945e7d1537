#pragma once

// How the hub and its parts start their tasks: on the hub's main executor, after the work in hand, with any
// exception that escapes logged under the hub's category.

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/runtime/TaskHandle.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velto {

class Transport;

class HubTasks {
public:
    HubTasks(asio::any_io_executor mainExecutor, Logger logger)
        : mainExecutor_(std::move(mainExecutor))
        , logger_(logger) {}

    // Starts `body`, a callable returning asio::awaitable<void>. Like any task started from the main
    // executor, it runs after the work in hand, never inside it.
    template <typename Body> TaskHandle spawn(std::string name, Body body) const {
        auto deferred = [body = std::move(body)]() mutable -> asio::awaitable<void> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_await body();
        };
        return TaskHandle::spawn(mainExecutor_, std::move(name), std::move(deferred), logger_);
    }

    // Aborts the link in a task of its own, after the work in hand. The task holds only the link, so the
    // link closes whatever the hub does next.
    void abortLater(std::shared_ptr<Transport> link) const;

    const asio::any_io_executor& mainExecutor() const { return mainExecutor_; }
    const Logger& logger() const { return logger_; }

private:
    asio::any_io_executor mainExecutor_;
    Logger logger_;
};

// Cancels the task a field holds, if any, and empties the field.
inline void cancelTask(std::optional<TaskHandle>& field) {
    if (!field) return;
    field->cancel();
    field.reset();
}

} // namespace velto
