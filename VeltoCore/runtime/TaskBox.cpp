#include "VeltoCore/runtime/TaskBox.h"

namespace velto {

void TaskBox::add(TaskHandle task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

void TaskBox::cancelAll() {
    std::vector<TaskHandle> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(tasks_);
    }
    for (const auto& task : taken)
        task.cancel();
}

} // namespace velto
