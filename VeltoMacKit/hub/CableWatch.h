#pragma once

// The cable: whether the Mac's side of a cable is there, the watch that looks again every few seconds while
// the listener runs and keeps the listener's wired host in step, and the offer to leave Cable only when it
// cannot work (once per unplugged period, unless the user keeps it).

#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoMacKit/CableSide.h"
#include "VeltoMacKit/NetworkInterfaces.h"
#include "VeltoMacKit/hub/HubPart.h"
#include "VeltoMacKit/hub/HubTasks.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velto {

class VeltoAdvertisingListener;

class CableWatch {
public:
    static constexpr Duration interval = std::chrono::seconds(3);

    struct Ports {
        std::shared_ptr<NetworkInterfaces> interfaces;
        std::shared_ptr<SleepClock> sleepClock;
    };

    // What the watch needs of the hub.
    class Context : public HubPartContext {
    public:
        // The listener, none while it is stopped.
        virtual std::shared_ptr<VeltoAdvertisingListener> listener() const = 0;
        virtual void refreshAdvertisement() = 0;
        // Whether an unplugged cable leaves a paired phone no way in: the hub listens, without a failure,
        // with Cable only chosen and at least one phone paired.
        virtual bool cableOnlyChosenAndListening() const = 0;
    };

    CableWatch(Context& context, HubTasks tasks, Ports ports);

    CableSide probe() const { return CableSide::probe(*ports_.interfaces); }
    // For a listener being built: the cable side found now becomes its wired host.
    void listenerStarting(VeltoAdvertisingListener& listener);
    // Looks again every few seconds while the listener runs.
    void startWatch();
    void stopWatch() { cancelTask(watch_); }
    // The listener stopped: whether a cable is there is unknown until the next start.
    void forgetAvailability();
    void recheck();

    bool cableOnlyUnavailable() const;
    bool shouldPresentFallback() const { return cableOnlyUnavailable() && !fallbackDismissed_; }
    // Offers the fallback in a task of its own when it applies and nobody dismissed it; one at a time.
    void scheduleFallbackOffer();
    void dismissFallback();
    // Cable only was chosen again, or a cable came: a later unplugging offers the fallback anew.
    void clearDismissal();
    void setOnFallbackNeeded(std::function<void()> callback);

    std::optional<bool> available() const { return available_; }
    bool fallbackDismissed() const { return fallbackDismissed_; }
    bool hasWatch() const { return bool(watch_); }

private:
    void setAvailable(std::optional<bool> available);

    Context& context_;
    HubTasks tasks_;
    Ports ports_;
    std::optional<bool> available_;
    bool fallbackDismissed_ = false;
    std::function<void()> onFallbackNeeded_;
    bool offerScheduled_ = false;
    std::optional<TaskHandle> watch_;
};

} // namespace velto
