#pragma once

// The phone's surfaces as the hub keeps them: the context-strip, deck and trackpad-dock publishers (made once
// and kept for every session), the app usage ranking, the slider state and its poll, and the sends of their
// messages on the live link. A session start brings every surface up to date on the phone; a session end
// stops the trackpad dock's and the sliders' polls (the strip and the deck keep theirs for the life of the
// hub).

#include "VeltoCore/base/LineRateLimit.h"
#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/link/OutboundSequencer.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/wire/Messages.h"
#include "VeltoCore/wire/Payload.h"
#include "VeltoMacKit/HubSeams.h"
#include "VeltoMacKit/hub/HubPart.h"
#include "VeltoMacKit/hub/HubTasks.h"
#include "VeltoMacKit/surfaces/AppUsageTracker.h"
#include "VeltoMacKit/surfaces/ContextStripPublisher.h"
#include "VeltoMacKit/surfaces/DockDeckPublisher.h"
#include "VeltoMacKit/surfaces/RailPublisher.h"
#include "VeltoMacKit/surfaces/SurfacePorts.h"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

class Transport;
class VeltoServer;
struct PhoneSettingValues;

class PhoneSurfaces {
public:
    static constexpr Duration sliderPollInterval = std::chrono::seconds(1);

    struct Ports {
        // What the publishers read of the desktop; none leaves the strip, the deck and the trackpad dock out.
        std::optional<SurfacePorts> surfaces;
        // The ranking the trackpad dock's most-used apps come from; required with `surfaces`.
        std::shared_ptr<AppUsageTracker> usage;
        std::shared_ptr<StudioSeam> studio;
        std::shared_ptr<SliderSeam> sliders;
        std::shared_ptr<OutboundSequencer> outbound;
        std::shared_ptr<TimestampSource> timestamps;
        std::shared_ptr<SleepClock> sleepClock;
    };

    // What the surfaces need of the hub.
    class Context : public HubPartContext {
    public:
        virtual const PhoneSettingValues& settings() const = 0;
        // The live session's link, none without one.
        virtual std::shared_ptr<Transport> liveLink() = 0;
        // Sends on the live link and logs the success line, or the failure prefix with the error; without a
        // live link nothing happens.
        virtual asio::awaitable<void> sendOnLiveLink(Payload payload, std::optional<std::string> success,
                                                     std::string_view failurePrefix) = 0;
    };

    PhoneSurfaces(Context& context, HubTasks tasks, Ports ports);

    // Once the hub exists: a change of the streaming studio's scene refreshes the deck while the hub lives.
    void followStudio();
    void makeStripPublisherIfNeeded();
    // At a session start, after its link is in place: the strip, the deck, the trackpad dock and the slider
    // state go to the phone anew, and their polls run.
    void sessionStarted();
    // At a session end: the polls stop; the publishers stay for the next session.
    void sessionEnded();
    // The deck publisher, made when there is none, brought up to date and polling.
    void startDockPublisher();
    // The same for the trackpad dock.
    void startRailPublisher();
    void startSliderPoll();
    // The slider columns changed: the last state is forgotten and the new one pushed.
    void resendSliderState();
    // A publisher that exists takes the setting's current value; its own comparison decides what it resends.
    void deckLayoutChanged();
    void deckGesturesChanged();
    void railLayoutChanged();
    // The user switched to an app: it counts in the ranking, and the trackpad dock follows.
    void recordAppActivation(const RunningApplication& app);

    // Sends only when the values differ from the last state sent.
    asio::awaitable<void> pushSliderState();
    // One surface message on the live link, with the line it logs.
    asio::awaitable<void> send(Payload message);
    // A callback for the publishers: each message is sent by a task of its own on the main executor.
    std::function<void(Payload)> surfaceSend();

    const std::shared_ptr<ContextStripPublisher>& stripPublisher() const { return stripPublisher_; }
    const std::shared_ptr<DockDeckPublisher>& dockPublisher() const { return dockPublisher_; }
    const std::shared_ptr<RailPublisher>& railPublisher() const { return railPublisher_; }
    const std::shared_ptr<AppUsageTracker>& usage() const { return ports_.usage; }
    const std::shared_ptr<SliderSeam>& sliders() const { return ports_.sliders; }
    const std::optional<SliderStateMessage>& lastSliderState() const { return lastSliderState_; }
    bool hasSliderPoll() const { return bool(sliderPoll_); }
    uint64_t railUsageRevision() const { return railUsageRevision_; }
    // What the trackpad dock shows now, for the editor's preview: nothing when it is off, the most used
    // apps as the publisher keeps them in place (A to Z by name), or the chosen apps that are installed.
    // Follows railUsageRevision(). Empty without the surfaces.
    std::vector<DeckAppResolver::Resolved> railPreviewApps() const;

private:
    Context& context_;
    HubTasks tasks_;
    Ports ports_;
    // A callback for one publisher's messages of type M.
    template <typename M> std::function<void(M)> sender();
    const RailLayout& railLayout() const;

    std::shared_ptr<ContextStripPublisher> stripPublisher_;
    std::shared_ptr<DockDeckPublisher> dockPublisher_;
    std::shared_ptr<RailPublisher> railPublisher_;
    uint64_t railUsageRevision_ = 0;
    std::optional<SliderStateMessage> lastSliderState_;
    std::optional<TaskHandle> sliderPoll_;
    // The phone asks for a deck page as often as it likes, and each answer would log its line.
    LineRateLimit deckLines_{std::chrono::seconds(10)};
    // Says how many deck lines were held back once their interval closes.
    std::optional<TaskHandle> deckLinesClosing_;
    void sayHeldBackDeckLinesWhenClosed();
};

} // namespace velto
