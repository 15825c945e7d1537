#include "VeltoCore/link/FaultInjectingTransport.h"

#include "VeltoCore/runtime/Quietly.h"

namespace velto {

FaultInjectingTransport::FaultInjectingTransport(std::shared_ptr<Transport> wrapping, FaultProfile profile,
                                                 uint64_t seed)
    : base_(std::move(wrapping))
    , profile_(profile)
    , generator_(seed) {}

FaultStatistics FaultInjectingTransport::statistics() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

std::optional<Datagram> FaultInjectingTransport::takeHeldBack() {
    std::lock_guard lock(mutex_);
    return std::exchange(heldBack_, std::nullopt);
}

void FaultInjectingTransport::count(int64_t FaultStatistics::*counter) {
    std::lock_guard lock(mutex_);
    ++(stats_.*counter);
}

asio::awaitable<void> FaultInjectingTransport::sendDatagram(Datagram datagram) {
    count(&FaultStatistics::offered);
    if (datagram.channel == Channel::reliable) {
        count(&FaultStatistics::delivered);
        co_await base_->sendDatagram(std::move(datagram));
        co_return;
    }

    std::optional<Datagram> held = takeHeldBack();
    if (generator_.chance(profile_.dropProbability)) {
        count(&FaultStatistics::dropped);
    } else if (generator_.chance(profile_.reorderProbability)) {
        std::optional<Datagram> displaced;
        {
            std::lock_guard lock(mutex_);
            // Only a concurrent sender can have filled the slot since we emptied it; never lose its datagram.
            displaced = std::exchange(heldBack_, std::move(datagram));
            ++stats_.reordered;
        }
        if (displaced) {
            count(&FaultStatistics::delivered);
            co_await base_->sendDatagram(std::move(*displaced));
        }
    } else {
        count(&FaultStatistics::delivered);
        co_await base_->sendDatagram(datagram);
        if (generator_.chance(profile_.duplicateProbability)) {
            {
                std::lock_guard lock(mutex_);
                ++stats_.duplicated;
                ++stats_.delivered;
            }
            co_await base_->sendDatagram(std::move(datagram));
        }
    }
    // A held-back datagram leaves once the next one has been decided: after it, instead of it, or ahead of
    // it.
    if (held) {
        count(&FaultStatistics::delivered);
        co_await base_->sendDatagram(std::move(*held));
    }
}

asio::awaitable<Datagram> FaultInjectingTransport::receive() {
    return base_->receive();
}

asio::awaitable<void> FaultInjectingTransport::close() {
    if (std::optional<Datagram> held = takeHeldBack()) {
        count(&FaultStatistics::delivered);
        // Closing never fails; the flush is best effort.
        co_await quietly(base_->sendDatagram(std::move(*held)));
    }
    co_await base_->close();
}

asio::awaitable<void> FaultInjectingTransport::abort() {
    takeHeldBack();
    return base_->abort();
}

} // namespace velto
