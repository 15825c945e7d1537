#include "VeltoCore/runtime/ResumeOnce.h"

#include <vector>

namespace velto {

namespace asio = boost::asio;

namespace detail {

namespace {

// Gives each execution context its registry, and refuses its waiters when the context shuts down. The
// registry outlives the service: waiters still held by other threads keep it.
class ResumptionService final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ResumptionService(asio::execution_context& context)
        : service(context) {}

    const std::shared_ptr<ResumptionRegistry>& registry() const { return registry_; }

private:
    void shutdown() override { registry_->refuse(); }

    const std::shared_ptr<ResumptionRegistry> registry_ = std::make_shared<ResumptionRegistry>();
};

} // namespace

void ResumptionSlot::hold(std::unique_ptr<HeldResumption> held) {
    std::lock_guard lock(mutex_);
    held_ = std::move(held);
}

std::unique_ptr<HeldResumption> ResumptionSlot::take() {
    std::lock_guard lock(mutex_);
    return std::move(held_);
}

bool ResumptionSlot::isPending() const {
    std::lock_guard lock(mutex_);
    return held_ != nullptr;
}

std::shared_ptr<ResumptionRegistry> ResumptionRegistry::of(const asio::any_io_executor& executor) {
    return asio::use_service<ResumptionService>(asio::query(executor, asio::execution::context)).registry();
}

bool ResumptionRegistry::add(const std::shared_ptr<ResumptionSlot>& slot) {
    std::lock_guard lock(mutex_);
    if (refusing_) return false;
    pending_.emplace(slot.get(), slot);
    return true;
}

void ResumptionRegistry::remove(const ResumptionSlot* slot) {
    std::lock_guard lock(mutex_);
    pending_.erase(slot);
}

void ResumptionRegistry::refuse() {
    std::vector<std::unique_ptr<HeldResumption>> dropped;
    {
        std::lock_guard lock(mutex_);
        refusing_ = true;
        for (auto& [key, slot] : pending_)
            if (auto held = slot->take()) dropped.push_back(std::move(held));
        pending_.clear();
    }
    // Destroyed after the lock is released: a dropped coroutine posts its unwinding to its executor.
}

} // namespace detail

void refuseResumptions(asio::execution_context& context) {
    asio::use_service<detail::ResumptionService>(context).registry()->refuse();
}

} // namespace velto
