#include "VeltoCore/link/DatagramQueue.h"

#include "VeltoCore/runtime/CompletionOnce.h"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace velto {

namespace {

using Receiver = CompletionOnce<Datagram>;
// A parked receiver and its number (numbers grow, so the first in the list has waited longest).
using Parked = std::pair<int64_t, Receiver>;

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
    // Longest-waiting first. Never non-empty while a lane is. A list rather than a map: there is rarely more
    // than one, and parking then allocates nothing once the list has had room for it.
    std::vector<Parked> receivers;
    int64_t nextReceiver = 0;
    bool closed = false;

    bool empty() const { return reliable.empty() && unreliable.empty(); }
    Receiver deliver(Datagram& datagram);

    Datagram takeOldest() {
        auto& lane =
            unreliable.empty() || (!reliable.empty() && reliable.front().arrival < unreliable.front().arrival)
                ? reliable
                : unreliable;
        Datagram d = std::move(lane.front().datagram);
        lane.pop_front();
        return d;
    }

    std::vector<Parked> takeReceivers() {
        std::vector<Parked> taken;
        taken.swap(receivers);
        return taken;
    }

    // Under the lock: the parked receiver numbered `id` (the first when none is given), taken out of the
    // list.
    Receiver take(std::optional<int64_t> id = std::nullopt) {
        auto it = receivers.begin();
        if (id)
            it = std::find_if(receivers.begin(), receivers.end(),
                              [&](const Parked& p) { return p.first == *id; });
        if (it == receivers.end()) return {};
        Receiver receiver = std::move(it->second);
        receivers.erase(it);
        return receiver;
    }

    void cancelReceiver(int64_t id) {
        Receiver receiver;
        {
            std::lock_guard lock(mutex);
            receiver = take(id);
        }
        // Nothing when it was already served or failed.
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
                receivers.emplace_back(id, std::move(receiver));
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
    std::vector<Parked> left;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        left = state_->takeReceivers();
    }
    for (auto& [id, receiver] : left)
        receiver.fail(closedError());
}

void DatagramQueue::push(Datagram datagram) {
    if (Receiver receiver = state_->deliver(datagram)) receiver.succeed(std::move(datagram));
}

void DatagramQueue::pushHere(Datagram datagram) {
    if (Receiver receiver = state_->deliver(datagram)) receiver.succeedHere(std::move(datagram));
}

// Buffers `datagram`, or takes out the receiver it is for.
Receiver DatagramQueue::State::deliver(Datagram& datagram) {
    Receiver receiver;
    {
        std::lock_guard lock(mutex);
        if (closed) return receiver;
        if (receivers.empty()) {
            const bool isUnreliable = datagram.channel == Channel::unreliable;
            auto& lane = isUnreliable ? unreliable : reliable;
            lane.push_back({nextArrival++, std::move(datagram)});
            if (isUnreliable && lane.size() > unreliableLimit) {
                lane.pop_front();
                ++dropped;
            }
            return receiver;
        }
        receiver = take();
    }
    return receiver;
}

asio::awaitable<Datagram> DatagramQueue::pop() {
    // Returned as it is rather than awaited in a coroutine of our own: one coroutine frame fewer per
    // datagram.
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Datagram)>(
        State::PopInitiation{state_}, asio::use_awaitable);
}

void DatagramQueue::finish() {
    std::vector<Parked> waiting;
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
    std::vector<Parked> waiting;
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
