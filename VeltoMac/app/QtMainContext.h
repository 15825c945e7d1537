#pragma once

// The hub's main executor in the application: work handed to it runs on Qt's GUI thread, through Qt's own
// event loop, so the interface reads hub values synchronously. Queued work counts as outstanding until it has
// run, as do tracked executors (work guards, pending timers); dispatch from the GUI thread runs inline.
// Timers and other Asio services made on this context run on a service thread of their own and hand their
// completions back here.

#include <atomic>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

class QEventLoop;
class QObject;

namespace velto {

namespace asio = boost::asio;

class QtMainContext : public asio::execution_context {
public:
    template <bool Tracked> class basic_executor;
    using executor_type = basic_executor<false>;

    // Made on the GUI thread once the Qt application object exists.
    QtMainContext();
    ~QtMainContext();
    QtMainContext(const QtMainContext&) = delete;
    QtMainContext& operator=(const QtMainContext&) = delete;

    executor_type get_executor() noexcept;

    // Queued functions not yet run plus tracked executors alive.
    int64_t outstandingWork() const noexcept { return outstanding_.load(std::memory_order_acquire); }
    bool runningInThisThread() const noexcept;

    // Runs Qt's event loop until no work is outstanding or `limit` has passed; true when nothing is left.
    bool drain(std::chrono::milliseconds limit);
    // The same running only the work queued here, never the rest of Qt's events: for a shutdown once the
    // window system is gone, when Qt ends the process at the next event it handles.
    bool drainOwnWork(std::chrono::milliseconds limit);

    // Ends the context: queued work is destroyed without running, later work is refused (destroyed at once),
    // and the services (timers) shut down. Called on the GUI thread, after the work it cares about drained.
    void close();
    bool isClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

private:
    struct Work {
        virtual ~Work() = default;
        virtual void run() = 0;
    };
    template <typename F> struct WorkOf final : Work {
        explicit WorkOf(F f)
            : f(std::move(f)) {}
        void run() override { std::move(f)(); }
        F f;
    };
    class Receiver;
    class WorkEvent;
    friend class Receiver;
    friend class WorkEvent;

    void post(std::unique_ptr<Work> work);
    void runGuarded(Work& work) noexcept;
    void workStarted() noexcept { outstanding_.fetch_add(1, std::memory_order_acq_rel); }
    void workFinished() noexcept;
    void wakeDrain();

    std::unique_ptr<Receiver> receiver_;
    std::atomic<int64_t> outstanding_{0};
    std::atomic<bool> closed_{false};
    QEventLoop* drainLoop_ = nullptr; // GUI thread only
};

template <bool Tracked> class QtMainContext::basic_executor {
public:
    basic_executor(const basic_executor& other) noexcept
        : context_(other.context_)
        , never_(other.never_) {
        if constexpr (Tracked) context_->workStarted();
    }
    basic_executor(basic_executor&& other) noexcept
        : context_(other.context_)
        , never_(other.never_) {
        if constexpr (Tracked) other.context_ = nullptr;
    }
    basic_executor& operator=(const basic_executor& other) noexcept {
        if (this != &other) {
            basic_executor copy(other);
            swap(copy);
        }
        return *this;
    }
    basic_executor& operator=(basic_executor&& other) noexcept {
        if (this != &other) {
            basic_executor moved(std::move(other));
            swap(moved);
        }
        return *this;
    }
    ~basic_executor() {
        if constexpr (Tracked)
            if (context_) context_->workFinished();
    }

    basic_executor require(asio::execution::blocking_t::never_t) const noexcept { return {*context_, true}; }
    basic_executor require(asio::execution::blocking_t::possibly_t) const noexcept {
        return {*context_, false};
    }
    basic_executor<true> require(asio::execution::outstanding_work_t::tracked_t) const noexcept {
        return {*context_, never_};
    }
    basic_executor<false> require(asio::execution::outstanding_work_t::untracked_t) const noexcept {
        return {*context_, never_};
    }
    basic_executor require(asio::execution::relationship_t::fork_t) const noexcept { return *this; }
    basic_executor require(asio::execution::relationship_t::continuation_t) const noexcept { return *this; }

    static constexpr asio::execution::mapping_t query(asio::execution::mapping_t) noexcept {
        return asio::execution::mapping.thread;
    }
    QtMainContext& query(asio::execution::context_t) const noexcept { return *context_; }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                      : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
        return asio::execution::relationship.fork;
    }
    static constexpr asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) noexcept {
        if constexpr (Tracked)
            return asio::execution::outstanding_work.tracked;
        else
            return asio::execution::outstanding_work.untracked;
    }
    std::allocator<void> query(asio::execution::allocator_t<void>) const noexcept { return {}; }

    // Inline on the GUI thread unless this executor may never block; otherwise queued behind earlier work.
    template <typename F> void execute(F&& f) const {
        using Function = std::decay_t<F>;
        if (!never_ && context_->runningInThisThread()) {
            if (context_->isClosed()) return;
            Function local(std::forward<F>(f));
            std::move(local)();
            return;
        }
        context_->post(std::make_unique<WorkOf<Function>>(Function(std::forward<F>(f))));
    }

    bool running_in_this_thread() const noexcept { return context_->runningInThisThread(); }

    friend bool operator==(const basic_executor& a, const basic_executor& b) noexcept {
        return a.context_ == b.context_ && a.never_ == b.never_;
    }
    friend bool operator!=(const basic_executor& a, const basic_executor& b) noexcept { return !(a == b); }

private:
    friend class QtMainContext;
    template <bool> friend class basic_executor;

    basic_executor(QtMainContext& context, bool never) noexcept
        : context_(&context)
        , never_(never) {
        if constexpr (Tracked) context_->workStarted();
    }
    void swap(basic_executor& other) noexcept {
        std::swap(context_, other.context_);
        std::swap(never_, other.never_);
    }

    QtMainContext* context_;
    bool never_;
};

inline QtMainContext::executor_type QtMainContext::get_executor() noexcept {
    return executor_type(*this, false);
}

} // namespace velto
