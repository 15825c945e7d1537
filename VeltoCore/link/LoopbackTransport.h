#pragma once

// An in-memory link: two connected endpoints in one process, for simulations and tests. Whatever one endpoint
// sends the other receives, on the same lane and in the same order.

#include "VeltoCore/link/DatagramQueue.h"
#include "VeltoCore/link/Transport.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace velto {

class LoopbackTransport final : public Transport {
public:
    struct Pair {
        std::shared_ptr<LoopbackTransport> a;
        std::shared_ptr<LoopbackTransport> b;
    };

    // Two endpoints sharing two crossed queues: a's outbox is b's inbox and the other way round. Closing or
    // aborting either endpoint closes both directions.
    static Pair makePair();

    // Datagrams this endpoint has sent, also those dropped because the pair was closed.
    int64_t sentCount() const { return sent_.load(); }

    asio::awaitable<void> sendDatagram(Datagram datagram) override;
    asio::awaitable<Datagram> receive() override;
    asio::awaitable<void> close() override;
    asio::awaitable<void> abort() override;

    LoopbackTransport(std::shared_ptr<DatagramQueue> inbox, std::shared_ptr<DatagramQueue> outbox);

private:
    std::shared_ptr<DatagramQueue> inbox_;
    std::shared_ptr<DatagramQueue> outbox_;
    std::atomic<int64_t> sent_{0};
};

} // namespace velto
