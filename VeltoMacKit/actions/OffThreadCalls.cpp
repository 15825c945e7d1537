#include "VeltoMacKit/actions/OffThreadCalls.h"

#include <boost/asio/thread_pool.hpp>

namespace velto {

OffThreadCalls::OffThreadCalls(std::size_t threads)
    : pool_(std::make_unique<asio::thread_pool>(threads))
    , executor_(pool_->get_executor()) {}

OffThreadCalls::OffThreadCalls(asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

OffThreadCalls::~OffThreadCalls() {
    stop();
}

void OffThreadCalls::stop() {
    if (!pool_) return;
    pool_->stop();
    pool_->join();
}

std::shared_ptr<OffThreadCalls> OffThreadCalls::stoppingHandle(std::shared_ptr<OffThreadCalls> calls,
                                                               std::function<void()> cutShort) {
    OffThreadCalls* raw = calls.get();
    return std::shared_ptr<OffThreadCalls>(
        raw, [calls = std::move(calls), cutShort = std::move(cutShort)](OffThreadCalls* stopped) mutable {
            if (cutShort) cutShort();
            if (stopped) stopped->stop();
            calls.reset();
        });
}

} // namespace velto
