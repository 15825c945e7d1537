#include "VeltoMacKit/hub/CableWatch.h"

#include "VeltoCore/runtime/PeriodicSleep.h"
#include "net/VeltoAdvertisingListener.h"

#include <fmt/format.h>
#include <string>

namespace velto {

CableWatch::CableWatch(Context& context, HubTasks tasks, Ports ports)
    : context_(context)
    , tasks_(std::move(tasks))
    , ports_(std::move(ports)) {}

void CableWatch::setAvailable(std::optional<bool> available) {
    if (available_ == available) return;
    available_ = available;
    context_.notify(HubProperty::cableAvailable);
}

void CableWatch::listenerStarting(VeltoAdvertisingListener& listener) {
    auto cable = probe();
    listener.setWiredHost(cable.address);
    setAvailable(cable.address.has_value());
    context_.log(cable.address ? fmt::format("cable side: {} at listener start", *cable.address)
                               : std::string("cable side: absent at listener start"));
}

void CableWatch::forgetAvailability() {
    setAvailable(std::nullopt);
}

void CableWatch::startWatch() {
    cancelTask(watch_);
    auto watch = tasks_.spawn(
        "cable watch",
        [weak = weakPart(context_.owner(), this), clock = ports_.sleepClock]() -> asio::awaitable<void> {
            PeriodicSleep every(*clock, interval, PeriodicSleep::OnCancel::endLoop);
            for (;;) {
                if (co_await cancelledNow()) co_return;
                const bool slept = co_await every.next(); // a named local: see DESIGN §8 on g++ 12
                // A cancelled watch belongs to a listener that has stopped: no pass for it.
                if (!slept) co_return;
                auto self = weak.lock();
                if (!self) co_return;
                if (self->context_.listener()) self->recheck();
            }
        });
    watch_ = std::move(watch);
}

void CableWatch::recheck() {
    auto side = probe();
    const bool present = side.address.has_value();
    if (!available_ || *available_ != present) {
        setAvailable(present);
        if (present) clearDismissal();
        scheduleFallbackOffer();
    }
    auto listener = context_.listener();
    if (listener && listener->wiredHost() != side.address) {
        listener->setWiredHost(side.address);
        context_.log(present ? fmt::format("cable side: {} - advertising it for direct dials", *side.address)
                             : std::string("cable side: gone - advertising without it"));
        context_.refreshAdvertisement();
    }
}

bool CableWatch::cableOnlyUnavailable() const {
    return context_.cableOnlyChosenAndListening() && available_ == false;
}

void CableWatch::scheduleFallbackOffer() {
    if (!cableOnlyUnavailable() || fallbackDismissed_ || !onFallbackNeeded_ || offerScheduled_) return;
    offerScheduled_ = true;
    tasks_.spawn(
        "cable fallback offer", [weak = weakPart(context_.owner(), this)]() -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            self->offerScheduled_ = false;
            if (!self->cableOnlyUnavailable() || self->fallbackDismissed_ || !self->onFallbackNeeded_)
                co_return;
            auto callback = self->onFallbackNeeded_;
            callback();
        });
}

void CableWatch::dismissFallback() {
    if (!fallbackDismissed_) {
        fallbackDismissed_ = true;
        context_.notify(HubProperty::cableFallbackDismissed);
    }
    context_.log("cable unavailable: keeping Cable only for this unplugged period");
}

void CableWatch::clearDismissal() {
    if (!fallbackDismissed_) return;
    fallbackDismissed_ = false;
    context_.notify(HubProperty::cableFallbackDismissed);
}

void CableWatch::setOnFallbackNeeded(std::function<void()> callback) {
    onFallbackNeeded_ = std::move(callback);
    scheduleFallbackOffer();
}

} // namespace velto
