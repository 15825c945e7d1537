#include "VeltoCore/runtime/TaskHandle.h"

#include "VeltoCore/base/VeltoError.h"
#include "VeltoCore/runtime/CompletionOnce.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <map>
#include <mutex>

namespace velto {

namespace {
// `a || b` throws both sides' failures wrapped together; the first one is the one that counts.
std::exception_ptr unwrap(std::exception_ptr error) {
    for (int depth = 0; error && depth < 8; ++depth) {
        try {
            std::rethrow_exception(error);
        } catch (const asio::multiple_exceptions& e) {
            error = e.first_exception();
            continue;
        } catch (...) {
        }
        break;
    }
    return error;
}
} // namespace

std::string describeError(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(unwrap(error));
    } catch (const VeltoError& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

struct TaskHandle::State {
    State(asio::any_io_executor executor, std::string name, Logger logger)
        : executor(std::move(executor))
        , name(std::move(name))
        , logger(logger) {}

    const asio::any_io_executor executor;
    const std::string name;
    const Logger logger;
    // Emitted and bound only on `executor`: cancellation signals are not thread-safe.
    asio::cancellation_signal signal;

    mutable std::mutex mutex;
    bool finished = false;
    int64_t nextJoiner = 0;
    std::map<int64_t, CompletionOnce<>> joiners;

    void removeJoiner(int64_t id) {
        CompletionOnce<> joiner;
        {
            std::lock_guard lock(mutex);
            auto it = joiners.find(id);
            if (it == joiners.end()) return;
            joiner = std::move(it->second);
            joiners.erase(it);
        }
        joiner.fail(cancellationError());
    }

    void addJoiner(CompletionOnce<> joiner, const std::shared_ptr<State>& self) {
        int64_t id;
        {
            std::lock_guard lock(mutex);
            id = ++nextJoiner;
        }
        joiner.onCancel([weak = std::weak_ptr<State>(self), id] {
            if (auto state = weak.lock()) state->removeJoiner(id);
        });
        {
            std::lock_guard lock(mutex);
            if (!finished) {
                joiners.emplace(id, std::move(joiner));
                return;
            }
        }
        joiner.succeed();
    }

    // co_spawn's completion: runs on `executor` when the body has ended.
    struct Finisher {
        std::shared_ptr<State> state;

        void operator()(std::exception_ptr error) const {
            if (error && !isCancellation(unwrap(error)))
                state->logger(fmt::format("task {} failed: {}", state->name, describeError(error)));
            std::map<int64_t, CompletionOnce<>> waiting;
            {
                std::lock_guard lock(state->mutex);
                state->finished = true;
                waiting.swap(state->joiners);
            }
            for (auto& [id, joiner] : waiting)
                joiner.succeed();
        }
    };

    struct JoinInitiation {
        std::shared_ptr<State> state;

        template <typename Handler> void operator()(Handler&& handler) const {
            state->addJoiner(CompletionOnce<>(std::forward<Handler>(handler)), state);
        }
    };

    struct Launch {
        std::unique_ptr<Body> body;
        asio::awaitable<void> operator()() const { return body->run(); }
    };
};

TaskHandle TaskHandle::start(const asio::any_io_executor& executor, std::string name, Logger logger,
                             std::unique_ptr<Body> body) {
    TaskHandle handle;
    handle.state_ = std::make_shared<State>(executor, std::move(name), logger);
    State::Launch launch{std::move(body)};
    State::Finisher finisher{handle.state_};
    asio::co_spawn(executor, std::move(launch),
                   asio::bind_cancellation_slot(handle.state_->signal.slot(), std::move(finisher)));
    return handle;
}

void TaskHandle::cancel() const {
    if (!state_) return;
    asio::post(state_->executor, [state = state_] {
        {
            std::lock_guard lock(state->mutex);
            if (state->finished) return;
        }
        state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::isFinished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

asio::awaitable<void> TaskHandle::join() const {
    if (!state_) co_return;
    State::JoinInitiation initiation{state_};
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        initiation, asio::use_awaitable);
}

} // namespace velto
