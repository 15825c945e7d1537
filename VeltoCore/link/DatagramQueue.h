#pragma once

// The inbound buffer of a link: datagrams wait here until the link's receiving task asks for the next one.

#include "VeltoCore/link/Transport.h"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velto {

// First in, first out across both lanes. Receivers that arrive at an empty queue wait and are served in the
// order they arrived; each ends exactly once: with a datagram, with TransportError::closed, or with the
// cancellation error when its task is cancelled (a cancelled receiver leaves nothing behind and takes
// nothing).
//
// The reliable lane is unbounded: it is ordered and nothing on it may be lost. The unreliable lane is capped:
// a peer that sends faster than the reader drains would otherwise grow memory without limit, so past the cap
// the oldest buffered unreliable datagram is dropped and counted (the medium may lose those anyway).
//
// Every operation is safe from any thread; producers push without awaiting.
class DatagramQueue {
public:
    static constexpr std::size_t kDefaultUnreliableLimit = 4096;

    explicit DatagramQueue(std::size_t unreliableLimit = kDefaultUnreliableLimit);
    // Receivers still waiting fail with TransportError::closed.
    ~DatagramQueue();
    DatagramQueue(const DatagramQueue&) = delete;
    DatagramQueue& operator=(const DatagramQueue&) = delete;

    // Delivers to the longest-waiting receiver, or buffers. Dropped silently once the queue is closed.
    void push(Datagram datagram);
    // The same, but a waiting receiver runs before this returns when its executor allows it (see
    // CompletionOnce::succeedHere): for a producer that holds no lock and can take being re-entered by the
    // receiver, so that a datagram reaches its reader without a trip through the executor's queue.
    void pushHere(Datagram datagram);
    // The next datagram, waiting for one when none is buffered. Throws TransportError::closed once the queue
    // is closed and empty.
    asio::awaitable<Datagram> pop();
    // Closes and keeps the buffer: later pops drain it, then fail. A second call changes nothing.
    void finish();
    // Closes and discards the buffer.
    void abort();

    // Buffered datagrams, both lanes.
    int64_t depth() const;
    // Unreliable datagrams dropped at the cap since creation.
    int64_t droppedUnreliableCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace velto
