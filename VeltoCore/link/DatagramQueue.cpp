#include "VeltoCore/link/DatagramQueue.h"

#include "VeltoCore/runtime/CompletionOnce.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace velto {

namespace {
using Receiver = CompletionOnce<Datagram>;

struct Entry {
    uint64_t arrival;
    Datagram datagram;
};

std::exception_ptr closedError() {
    return std::make_exception_ptr(TransportError::closed());
}
} // namespace

struct DatagramQueue::State {
    explicit State(std::size_t limit)
        : unreliableLimit(limit) {}

    const std::size_t unreliableLimit;
    mutable std::mutex mutex;
    // One list per lane, each stamped with its arrival number: the front with the lower number is the oldest,
    // and the oldest unreliable datagram can be dropped without walking past reliable ones.
    std::deque<Entry> reliable;
    std::deque<Entry> unreliable;
    uint64_t nextArrival = 0;
    int64_t dropped = 0;
    // By receiver number, so the longest-waiting one is first. Never non-empty while a lane is.
    std::map<int64_t, Receiver> receivers;
    int64_t nextReceiver = 0;
    bool closed = false;

    bool empty() const { return reliable.empty() && unreliable.empty(); }

    Datagram takeOldest() {
        auto& lane =
            unreliable.empty() || (!reliable.empty() && reliable.front().arrival < unreliable.front().arrival)
                ? reliable
                : unreliable;
        Datagram d = std::move(lane.front().datagram);
        lane.pop_front();
        return d;
    }

    std::map<int64_t, Receiver> takeReceivers() {
        std::map<int64_t, Receiver> taken;
        taken.swap(receivers);
        return taken;
    }

    void cancelReceiver(int64_t id) {
        Receiver receiver;
        {
            std::lock_guard lock(mutex);
            auto it = receivers.find(id);
            if (it == receivers.end()) return; // already served or failed
            receiver = std::move(it->second);
            receivers.erase(it);
        }
        receiver.fail(cancellationError());
    }

    void park(Receiver receiver, const std::shared_ptr<State>& self) {
        int64_t id;
        {
            std::lock_guard lock(mutex);
            id = ++nextReceiver;
        }
        // Installed outside the lock. Cancellation is emitted on the receiving task's executor, which is
        // running this initiation, so it cannot arrive before the receiver is stored below.
        receiver.onCancel([weak = std::weak_ptr<State>(self), id] {
            if (auto state = weak.lock()) state->cancelReceiver(id);
        });
        std::optional<Datagram> ready;
        {
            std::lock_guard lock(mutex);
            if (!empty()) {
                ready = takeOldest();
            } else if (!closed) {
                receivers.emplace(id, std::move(receiver));
                return;
            }
        }
        if (ready)
            receiver.succeed(std::move(*ready));
        else
            receiver.fail(closedError());
    }

    struct PopInitiation {
        std::shared_ptr<State> state;

        template <typename Handler> void operator()(Handler&& handler) const {
            state->park(Receiver(std::forward<Handler>(handler)), state);
        }
    };
};

DatagramQueue::DatagramQueue(std::size_t unreliableLimit)
    : state_(std::make_shared<State>(unreliableLimit)) {}

DatagramQueue::~DatagramQueue() {
    std::map<int64_t, Receiver> left;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        left = state_->takeReceivers();
    }
    for (auto& [id, receiver] : left)
        receiver.fail(closedError());
}

void DatagramQueue::push(Datagram datagram) {
    Receiver receiver;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        auto& receivers = state_->receivers;
        if (receivers.empty()) {
            const bool isUnreliable = datagram.channel == Channel::unreliable;
            auto& lane = isUnreliable ? state_->unreliable : state_->reliable;
            lane.push_back({state_->nextArrival++, std::move(datagram)});
            if (isUnreliable && lane.size() > state_->unreliableLimit) {
                lane.pop_front();
                ++state_->dropped;
            }
            return;
        }
        receiver = std::move(receivers.begin()->second);
        receivers.erase(receivers.begin());
    }
    receiver.succeed(std::move(datagram));
}

asio::awaitable<Datagram> DatagramQueue::pop() {
    State::PopInitiation initiation{state_};
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                            void(std::exception_ptr, Datagram)>(initiation,
                                                                                asio::use_awaitable);
}

void DatagramQueue::finish() {
    std::map<int64_t, Receiver> waiting;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        state_->closed = true;
        waiting = state_->takeReceivers();
    }
    for (auto& [id, receiver] : waiting)
        receiver.fail(closedError());
}

void DatagramQueue::abort() {
    std::map<int64_t, Receiver> waiting;
    std::deque<Entry> discarded[2];
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        // Freed after the lock is released.
        discarded[0].swap(state_->reliable);
        discarded[1].swap(state_->unreliable);
        waiting = state_->takeReceivers();
    }
    for (auto& [id, receiver] : waiting)
        receiver.fail(closedError());
}

int64_t DatagramQueue::depth() const {
    std::lock_guard lock(state_->mutex);
    return int64_t(state_->reliable.size() + state_->unreliable.size());
}

int64_t DatagramQueue::droppedUnreliableCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

} // namespace velto
