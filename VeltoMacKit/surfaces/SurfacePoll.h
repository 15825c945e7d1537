#pragma once

// The publishers' one-second poll on the hub's clock, and the hop of a desktop notification onto the main
// executor. The only Asio code of the surfaces.

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoMacKit/surfaces/Workspace.h"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace velto {

class SurfacePoll {
public:
    static constexpr Duration interval = std::chrono::seconds(1);

    SurfacePoll() = default;
    // Stops the poll: a publisher that goes away takes its timer with it.
    ~SurfacePoll() { stop(); }
    SurfacePoll(const SurfacePoll&) = delete;
    SurfacePoll& operator=(const SurfacePoll&) = delete;

    // Starts ticking unless a poll runs: `tick` runs on `executor` once a second, measured from the end of
    // the previous tick, until stop() or until it answers false.
    void start(const asio::any_io_executor& executor, std::shared_ptr<SleepClock> clock,
               std::function<bool()> tick, Logger logger);
    // The same with a publisher's member as the tick, while the publisher exists.
    template <class Publisher>
    void start(const asio::any_io_executor& executor, std::shared_ptr<SleepClock> clock,
               std::weak_ptr<Publisher> publisher, void (Publisher::*tick)(), Logger logger) {
        start(
            executor, std::move(clock),
            [publisher = std::move(publisher), tick] {
                auto self = publisher.lock();
                if (!self) return false;
                ((*self).*tick)();
                return true;
            },
            logger);
    }
    void stop();
    bool isRunning() const { return bool(task_); }

private:
    TaskHandle task_;
};

// Runs `work` on `executor` as a task of its own, never inline; safe from any thread.
void postTo(const asio::any_io_executor& executor, std::function<void()> work);

// Runs the publisher's `handle` on `executor` for each change of the workspace that `wanted` names, while the
// publisher exists. The workspace may tell from any thread.
template <class Publisher>
Workspace::ObserverID observeOn(Workspace& workspace, const asio::any_io_executor& executor,
                                std::weak_ptr<Publisher> publisher, bool (*wanted)(Workspace::Change),
                                void (Publisher::*handle)()) {
    return workspace.addObserver([=](Workspace::Change change) {
        if (!wanted(change)) return;
        postTo(executor, [publisher, handle] {
            if (auto self = publisher.lock()) ((*self).*handle)();
        });
    });
}

} // namespace velto
