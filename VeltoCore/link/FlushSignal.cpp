#include "VeltoCore/link/FlushSignal.h"

#include "VeltoCore/base/Precondition.h"
#include "VeltoCore/runtime/CompletionOnce.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

namespace velto {

struct FlushSignal::Ticks::Stream {
    using Waiter = CompletionOnce<bool>;

    std::mutex mutex;
    bool pending = false;
    // No more ticks are taken: the feeding end finished the stream, or the listener is gone.
    bool ended = false;
    Waiter waiter;

    // False when the stream has ended. A waiting listener gets the tick directly; otherwise it is kept,
    // replacing one that is already pending.
    bool yield() {
        Waiter woken;
        {
            std::lock_guard lock(mutex);
            if (ended) return false;
            if (waiter)
                woken = std::move(waiter);
            else
                pending = true;
        }
        woken.succeed(true);
        return true;
    }

    // Ends the stream; a pending tick is still delivered.
    void finish() {
        Waiter woken;
        {
            std::lock_guard lock(mutex);
            ended = true;
            woken = std::move(waiter);
        }
        woken.succeed(false);
    }

    // The listener left: nothing pending is worth keeping.
    void terminate() {
        Waiter woken;
        {
            std::lock_guard lock(mutex);
            ended = true;
            pending = false;
            woken = std::move(waiter);
        }
        woken.succeed(false);
    }

    void cancelWait() {
        Waiter woken;
        {
            std::lock_guard lock(mutex);
            woken = std::move(waiter);
        }
        woken.fail(cancellationError());
    }

    void wait(Waiter w, const std::shared_ptr<Stream>& self) {
        // Installed before the waiter is stored: the cancellation is emitted on the waiting task's executor,
        // which is running this initiation.
        w.onCancel([weak = std::weak_ptr<Stream>(self)] {
            if (auto stream = weak.lock()) stream->cancelWait();
        });
        std::optional<bool> ready;
        {
            std::lock_guard lock(mutex);
            precondition(!waiter, "flush ticks are awaited by one task at a time");
            if (pending) {
                pending = false;
                ready = true;
            } else if (ended) {
                ready = false;
            } else {
                waiter = std::move(w);
                return;
            }
        }
        w.succeed(*ready);
    }

    struct Initiation {
        std::shared_ptr<Stream> stream;
        template <typename Handler> void operator()(Handler&& handler) const {
            stream->wait(Waiter(std::forward<Handler>(handler)), stream);
        }
    };
};

FlushSignal::Ticks::Ticks(std::shared_ptr<Stream> stream)
    : stream_(std::move(stream)) {}

FlushSignal::Ticks& FlushSignal::Ticks::operator=(Ticks&& other) noexcept {
    if (this != &other) {
        if (stream_) stream_->terminate();
        stream_ = std::move(other.stream_);
    }
    return *this;
}

FlushSignal::Ticks::~Ticks() {
    if (stream_) stream_->terminate();
}

asio::awaitable<bool> FlushSignal::Ticks::next() {
    precondition(stream_ != nullptr, "flush ticks used after a move");
    const std::shared_ptr<Stream> stream = stream_;
    Stream::Initiation initiation{stream};
    bool tick = false;
    std::exception_ptr failure;
    try {
        tick = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, bool)>(
            initiation, asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled listener is gone for good, as if it had dropped its stream.
        if (isCancellation(failure)) stream->terminate();
        std::rethrow_exception(failure);
    }
    co_return tick;
}

FlushSignal::~FlushSignal() {
    if (listener_) listener_->finish();
}

FlushSignal::Opened FlushSignal::open() {
    auto stream = std::make_shared<Ticks::Stream>();
    std::shared_ptr<Ticks::Stream> replaced;
    uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        replaced = std::move(listener_);
        ++generation_;
        generation = generation_;
        listener_ = stream;
    }
    if (replaced) replaced->finish();
    return {Ticks(std::move(stream)), Token{generation}};
}

bool FlushSignal::signal() {
    std::lock_guard lock(mutex_);
    // The stream's own lock nests inside ours and never the other way round; waking the listener posts.
    return listener_ && listener_->yield();
}

void FlushSignal::close(Token token) {
    std::shared_ptr<Ticks::Stream> closed;
    {
        std::lock_guard lock(mutex_);
        if (token.generation != generation_) return;
        closed = std::move(listener_);
    }
    if (closed) closed->finish();
}

bool FlushSignal::hasListener() const {
    std::lock_guard lock(mutex_);
    return listener_ != nullptr;
}

} // namespace velto
