#include "VeltoMacKit/hub/HubTasks.h"

#include "VeltoCore/link/Transport.h"

namespace velto {

void HubTasks::abortLater(std::shared_ptr<Transport> link) const {
    if (!link) return;
    TaskHandle::spawn(
        mainExecutor_, "link abort",
        [link = std::move(link)]() -> asio::awaitable<void> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_await link->abort();
        },
        logger_);
}

} // namespace velto
