#include "VeltoMacKit/actions/OffThreadCalls.h"

#include <boost/asio/thread_pool.hpp>

namespace velto {

OffThreadCalls::OffThreadCalls(std::size_t threads)
    : pool_(std::make_unique<asio::thread_pool>(threads))
    , executor_(pool_->get_executor()) {}

OffThreadCalls::OffThreadCalls(asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

OffThreadCalls::~OffThreadCalls() {
    if (!pool_) return;
    pool_->stop();
    pool_->join();
}

} // namespace velto
