#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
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

    explicit BasicResumeOnce(Handler handler)
        : handler_(std::move(handler)) {}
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
        if (taken)
            boost::asio::post(boost::asio::append(std::move(*taken), std::move(error), std::move(values)...));
    }

private:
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
