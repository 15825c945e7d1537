#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace velto {

namespace detail {

// A stored completion handler of any signature.
struct HeldResumption {
    virtual ~HeldResumption() = default;
};

// Where one waiter's handler is kept until it is taken, by the one resumption or by a refusal.
class ResumptionSlot {
public:
    void hold(std::unique_ptr<HeldResumption> held);
    std::unique_ptr<HeldResumption> take();
    bool isPending() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<HeldResumption> held_;
};

// The waiters that will resume on one execution context, until it refuses them.
class ResumptionRegistry {
public:
    // The registry of the context `executor` runs on.
    static std::shared_ptr<ResumptionRegistry> of(const boost::asio::any_io_executor& executor);

    // False once the context refuses resumptions: the caller drops the waiter.
    bool add(const std::shared_ptr<ResumptionSlot>& slot);
    void remove(const ResumptionSlot* slot);
    // Drops every waiter now, on the calling thread, and every one added later.
    void refuse();

private:
    std::mutex mutex_;
    std::unordered_map<const ResumptionSlot*, std::shared_ptr<ResumptionSlot>> pending_;
    bool refusing_ = false;
};

} // namespace detail

// From now on nothing resumes on `context` after a call made elsewhere: every coroutine still waiting on a
// BasicResumeOnce that would resume it there is destroyed (its frames unwind through the context's own queue,
// not on the thread that ends the call), and so is any that starts waiting later. The call itself runs on to
// its end; completing its waiter then does nothing. For the context's owner, once the work it waits for is of
// no more use: a shutdown, before letting go of what those coroutines hold. Shutting the context down does
// the same.
void refuseResumptions(boost::asio::execution_context& context);

// Lets several callbacks, on any thread, complete one stored completion handler exactly once: the first
// caller wins, later calls do nothing. The handler is posted to its own executor after the lock is released.
// Until then its executor's context may refuse it (refuseResumptions), which destroys it there instead.
template <class... Values> class BasicResumeOnce {
public:
    using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, Values...)>;

    // Keeps the handler's own executor: the resumption is posted there.
    template <class H>
    explicit BasicResumeOnce(H&& handler)
        : executor_(boost::asio::get_associated_executor(handler, boost::asio::system_executor()))
        , slot_(std::make_shared<detail::ResumptionSlot>())
        , registry_(detail::ResumptionRegistry::of(executor_)) {
        slot_->hold(std::make_unique<Held>(Handler(std::forward<H>(handler))));
        if (!registry_->add(slot_)) slot_->take(); // refused: dropped here, where the wait began
    }
    ~BasicResumeOnce() { registry_->remove(slot_.get()); }
    BasicResumeOnce(const BasicResumeOnce&) = delete;
    BasicResumeOnce& operator=(const BasicResumeOnce&) = delete;

    // True until the first resumption (or a refusal).
    bool isPending() const { return slot_->isPending(); }

protected:
    void complete(std::exception_ptr error, Values... values) {
        std::unique_ptr<detail::HeldResumption> taken = slot_->take();
        if (!taken) return;
        registry_->remove(slot_.get());
        // A plain function object, so post() does not look for the erased handler's executor itself.
        auto run = [handler = std::move(static_cast<Held&>(*taken).handler), error = std::move(error),
                    ... values = std::move(values)]() mutable {
            std::move(handler)(std::move(error), std::move(values)...);
        };
        boost::asio::post(executor_, std::move(run));
    }

private:
    struct Held final : detail::HeldResumption {
        explicit Held(Handler h)
            : handler(std::move(h)) {}
        Handler handler;
    };

    boost::asio::any_io_executor executor_;
    std::shared_ptr<detail::ResumptionSlot> slot_;
    std::shared_ptr<detail::ResumptionRegistry> registry_;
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
