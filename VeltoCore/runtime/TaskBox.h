#pragma once

#include "VeltoCore/runtime/TaskHandle.h"

#include <mutex>
#include <vector>

namespace velto {

// Background tasks that are cancelled together. Safe from any thread; tasks are cancelled outside the lock.
class TaskBox {
public:
    void add(TaskHandle task);
    // Cancels every task added so far, in the order added, and forgets them. A task added afterwards stays
    // until the next call.
    void cancelAll();

private:
    std::mutex mutex_;
    std::vector<TaskHandle> tasks_;
};

} // namespace velto
