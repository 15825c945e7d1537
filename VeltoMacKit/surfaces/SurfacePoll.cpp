#include "VeltoMacKit/surfaces/SurfacePoll.h"

#include "VeltoCore/runtime/PeriodicSleep.h"

#include <boost/asio/post.hpp>

namespace velto {

namespace {

asio::awaitable<void> pollLoop(std::shared_ptr<SleepClock> clock, std::function<bool()> tick) {
    PeriodicSleep every(*clock, SurfacePoll::interval, PeriodicSleep::OnCancel::endLoop);
    for (;;) {
        const bool slept = co_await every.next(); // a named local: see DESIGN §8 on g++ 12
        if (!slept || !tick()) co_return;
    }
}

} // namespace

void SurfacePoll::start(const asio::any_io_executor& executor, std::shared_ptr<SleepClock> clock,
                        std::function<bool()> tick, Logger logger) {
    if (task_) return;
    task_ = TaskHandle::spawn(executor, "surface poll", pollLoop(std::move(clock), std::move(tick)), logger);
}

void SurfacePoll::stop() {
    task_.cancel();
    task_ = TaskHandle();
}

void postTo(const asio::any_io_executor& executor, std::function<void()> work) {
    asio::post(executor, std::move(work));
}

} // namespace velto
