#include "VeltoCore/link/LoopbackTransport.h"

namespace velto {

LoopbackTransport::Pair LoopbackTransport::makePair() {
    auto first = std::make_shared<DatagramQueue>();
    auto second = std::make_shared<DatagramQueue>();
    return {std::make_shared<LoopbackTransport>(first, second),
            std::make_shared<LoopbackTransport>(second, first)};
}

LoopbackTransport::LoopbackTransport(std::shared_ptr<DatagramQueue> inbox,
                                     std::shared_ptr<DatagramQueue> outbox)
    : inbox_(std::move(inbox))
    , outbox_(std::move(outbox)) {}

asio::awaitable<void> LoopbackTransport::sendDatagram(Datagram datagram) {
    // Counted before the push: a datagram dropped by a closed pair was still sent.
    sent_.fetch_add(1);
    outbox_->push(std::move(datagram));
    co_return;
}

asio::awaitable<Datagram> LoopbackTransport::receive() {
    return inbox_->pop();
}

asio::awaitable<void> LoopbackTransport::close() {
    inbox_->finish();
    outbox_->finish();
    co_return;
}

asio::awaitable<void> LoopbackTransport::abort() {
    inbox_->abort();
    outbox_->abort();
    co_return;
}

} // namespace velto
