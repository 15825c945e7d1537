#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace velto {

// Lets several callbacks, on any thread, complete one stored completion handler exactly once: the first
// caller wins, later calls do nothing. The handler is posted to its own executor after the lock is released.
template <class... Values> class BasicResumeOnce {
public:
    using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, Values...)>;

    // Keeps the handler's own executor: the resumption is posted there.
    template <class H>
    explicit BasicResumeOnce(H&& handler)
        : executor_(boost::asio::get_associated_executor(handler, boost::asio::system_executor()))
        , handler_(Handler(std::forward<H>(handler))) {}
    BasicResumeOnce(const BasicResumeOnce&) = delete;
    BasicResumeOnce& operator=(const BasicResumeOnce&) = delete;

    // True until the first resumption.
    bool isPending() const {
        std::lock_guard lock(mutex_);
        return handler_.has_value();
    }

protected:
    void complete(std::exception_ptr error, Values... values) {
        std::optional<Handler> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(handler_);
        }
        if (!taken) return;
        // A plain function object, so post() does not look for the erased handler's executor itself.
        auto run = [handler = std::move(*taken), error = std::move(error),
                    ... values = std::move(values)]() mutable {
            std::move(handler)(std::move(error), std::move(values)...);
        };
        boost::asio::post(executor_, std::move(run));
    }

private:
    boost::asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::optional<Handler> handler_;
};

// Completes with no value or with an error.
class ResumeOnce : public BasicResumeOnce<> {
public:
    using BasicResumeOnce::BasicResumeOnce;
    void resume() { complete(nullptr); }
    void resume(std::exception_ptr error) { complete(std::move(error)); }
    template <class E> void resumeThrowing(E error) { complete(std::make_exception_ptr(std::move(error))); }
};

// Completes with a value or with an error (the value is then default-constructed and ignored by the waiter).
template <class T> class ResumeOnceReturning : public BasicResumeOnce<T> {
public:
    using BasicResumeOnce<T>::BasicResumeOnce;
    void resumeReturning(T value) { this->complete(nullptr, std::move(value)); }
    void resume(std::exception_ptr error) { this->complete(std::move(error), T{}); }
    template <class E> void resumeThrowing(E error) {
        this->complete(std::make_exception_ptr(std::move(error)), T{});
    }
};

} // namespace velto
