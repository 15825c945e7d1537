/*
 * Keeps a phone's strip, deck, trackpad dock and slider state current over whichever link is live.
 * The publishers get callbacks built by sender(), which wrap each message in a Payload and start a
 * task that runs send(); send() picks the log lines and passes the message to the context. Slider
 * state takes another path: pushSliderState() reads it, compares it with the last one and sends
 * the packet on the link itself. Both paths need a live link, so sessionStarted() has to run after
 * the link is in place. Callbacks given to the publishers and the studio hold the hub weakly and
 * do nothing once it is gone.
 */
#include "VeltoMacKit/hub/PhoneSurfaces.h"

#include "VeltoCore/link/Transport.h"
#include "VeltoCore/runtime/PeriodicSleep.h"
#include "VeltoCore/runtime/Quietly.h"
#include "VeltoMacKit/hub/PhoneSettings.h"

#include <fmt/format.h>

namespace velto {

namespace {

// What a surface message logs when it went out, and how the line of a failed send starts.
struct SurfaceLines {
    // Empty when a successful send is to log nothing; a failed send still has its prefix.
    std::optional<std::string> success;
    // Views a string literal, so it stays valid while send() is suspended on the link.
    std::string_view failurePrefix;
};

// None for a message that is no surface's.
std::optional<SurfaceLines> linesFor(const Payload& message) {
    if (const auto* m = std::get_if<ContextControlsMessage>(&message)) {
        std::optional<std::string> success;
        // A strip without controls is still sent, only without a success line.
        if (!m->controls.empty())
            success = fmt::format("strip: {} - {} control(s)", m->appName, m->controls.size());
        return SurfaceLines{std::move(success), "could not send the context strip: "};
    }
    // Generation 4 with six slots logs "deck: generation 4, 6 app(s)".
    if (const auto* m = std::get_if<DockDeckMessage>(&message))
        return SurfaceLines{fmt::format("deck: generation {}, {} app(s)", m->generation, m->slots.size()),
                            "could not send the dock deck: "};
    if (std::holds_alternative<DockRunningMessage>(message))
        return SurfaceLines{std::nullopt, "could not send the deck's running apps: "};
    if (std::holds_alternative<DeckBindingsMessage>(message))
        return SurfaceLines{std::nullopt, "could not send the deck's gesture labels: "};
    if (const auto* m = std::get_if<DockRailMessage>(&message))
        return SurfaceLines{
            fmt::format("trackpad dock: generation {}, {} app(s)", m->generation, m->slots.size()),
            "could not send the trackpad dock: "};
    if (std::holds_alternative<RailRunningMessage>(message))
        return SurfaceLines{std::nullopt, "could not send the trackpad dock's running apps: "};
    // send() drops a message that gets no lines here, without logging it, so a new kind of surface
    // message needs its own branch above.
    return std::nullopt;
}

} // namespace

PhoneSurfaces::PhoneSurfaces(Context& context, HubTasks tasks, Ports ports)
    : context_(context)
    , tasks_(std::move(tasks))
    , ports_(std::move(ports)) {}

void PhoneSurfaces::followStudio() {
    if (!ports_.studio) return;
    // The deck publisher is looked up when the scene changes, not now, so this may be called
    // before one has been made.
    ports_.studio->setOnSceneChanged([weak = weakPart(context_.owner(), this)] {
        auto self = weak.lock();
        if (self && self->dockPublisher_) self->dockPublisher_->refresh();
    });
}

void PhoneSurfaces::makeStripPublisherIfNeeded() {
    // An existing strip publisher is kept, together with the callbacks it was made with.
    if (stripPublisher_ || !ports_.surfaces) return;
    stripPublisher_ = ContextStripPublisher::create(
        *ports_.surfaces, sender<ContextControlsMessage>(),
        [weak = weakPart(context_.owner(), this)](const RunningApplication& app) {
            if (auto self = weak.lock()) self->recordAppActivation(app);
        });
}

// The strip publisher has to be made before it can be started. The slider state is pushed by its
// own task as well as by the poll, because the poll alone would leave the phone waiting for a
// turn.
void PhoneSurfaces::sessionStarted() {
    makeStripPublisherIfNeeded();
    if (stripPublisher_) stripPublisher_->start();
    startDockPublisher();
    startRailPublisher();
    resendSliderState();
    startSliderPoll();
}

void PhoneSurfaces::resendSliderState() {
    // Forgotten, so that the phone gets the slider state even when the values are the same.
    if (lastSliderState_) {
        lastSliderState_.reset();
        context_.notify(HubProperty::lastSliderState);
    }
    tasks_.spawn("push slider state",
                 [owner = context_.owner(), this]() -> asio::awaitable<void> { co_await pushSliderState(); });
}

void PhoneSurfaces::deckLayoutChanged() {
    // With no publisher yet the change needs no handling: startDockPublisher() reads the settings
    // when it makes one.
    if (dockPublisher_) dockPublisher_->setLayout(context_.settings().deckLayout);
}

void PhoneSurfaces::deckGesturesChanged() {
    if (dockPublisher_) dockPublisher_->setGestures(context_.settings().deckGestures);
}

void PhoneSurfaces::railLayoutChanged() {
    if (railPublisher_) railPublisher_->setLayout(railLayout());
}

void PhoneSurfaces::recordAppActivation(const RunningApplication& app) {
    // Without a ranking the revision stays put too, so nobody is told of a change that did not
    // happen.
    if (!ports_.usage) return;
    // Recorded before the notification and the refresh, so that whoever reads the ranking in
    // response already finds this activation in it.
    ports_.usage->record(app, std::chrono::system_clock::now());
    ++railUsageRevision_;
    context_.notify(HubProperty::railUsageRevision);
    if (railPublisher_) railPublisher_->refresh();
}

void PhoneSurfaces::sessionEnded() {
    cancelTask(sliderPoll_);
    // The deck lines held back were the session's: said now, not after it.
    cancelTask(deckLinesClosing_);
    // Asked for after the timer task is cancelled, so that the count is reported from here; with
    // nothing held back there is no line.
    if (auto line = deckLines_.heldBack()) context_.log(*line);
    // Without a link whatever they sent would be dropped: no polls until the next session, whose start
    // refreshes them all. The strip still hears of activations, which the app usage counts.
    if (railPublisher_) railPublisher_->stopPolling();
    if (dockPublisher_) dockPublisher_->stop();
    if (stripPublisher_) stripPublisher_->stop();
}

void PhoneSurfaces::startDockPublisher() {
    if (!ports_.surfaces) return;
    const auto& settings = context_.settings();
    if (!dockPublisher_)
        dockPublisher_ = DockDeckPublisher::create(
            *ports_.surfaces, settings.deckLayout, settings.deckGestures, sender<DockDeckMessage>(),
            sender<DockRunningMessage>(), sender<DeckBindingsMessage>());
    auto dock = dockPublisher_;
    // A publisher kept from an earlier session takes the current settings here; for one just made
    // these are the values it was created with.
    dock->setLayout(settings.deckLayout);
    dock->setGestures(settings.deckGestures);
    // Asks the studio each time the publisher wants the scene, so no copy can go stale. It is set
    // before start(), and yields none without a studio or once the hub is gone.
    dock->setObsCurrentScene([weak = weakPart(context_.owner(), this)]() -> std::optional<std::string> {
        auto self = weak.lock();
        return self && self->ports_.studio ? self->ports_.studio->currentScene() : std::nullopt;
    });
    dock->start();
}

void PhoneSurfaces::startRailPublisher() {
    // The trackpad dock needs the ranking as well as the desktop ports, unlike the deck, which
    // needs only the ports.
    if (!ports_.surfaces || !ports_.usage) return;
    if (!railPublisher_)
        // No list of running apps of its own: the workspace's.
        railPublisher_ = RailPublisher::create(*ports_.surfaces, railLayout(), ports_.usage,
                                               sender<DockRailMessage>(), sender<RailRunningMessage>(), {});
    railPublisher_->setLayout(railLayout());
    railPublisher_->restart();
}

std::vector<DeckAppResolver::Resolved> PhoneSurfaces::railPreviewApps() const {
    // The bundle lookup is dereferenced below, so the preview is empty without it.
    if (!ports_.surfaces || !ports_.surfaces->bundles || !ports_.usage) return {};
    // The apps the phone's dock holds now keep their places, as they do in the publisher.
    std::vector<std::string> shown;
    // Before the first publisher exists the list stays empty, and no app has a place to keep.
    if (railPublisher_)
        for (const auto& slot : railPublisher_->lastSlots())
            shown.push_back(slot.bundleID);
    const auto& wallClock = ports_.surfaces->wallClock;
    const auto now = wallClock ? wallClock() : std::chrono::system_clock::now();
    return RailPublisher::apps(railLayout(), *ports_.usage, now, shown, *ports_.surfaces->bundles);
}

const RailLayout& PhoneSurfaces::railLayout() const {
    return context_.settings().railLayout;
}

void PhoneSurfaces::startSliderPoll() {
    // One poll at a time: a second call while the handle is set changes nothing.
    if (sliderPoll_) return;
    sliderPoll_ =
        tasks_.spawn("slider poll",
                     [weak = weakPart(context_.owner(), this), clock = ports_.sleepClock,
                      main = tasks_.mainExecutor(), logger = tasks_.logger()]() -> asio::awaitable<void> {
                         PeriodicSleep every(*clock, sliderPollInterval, PeriodicSleep::OnCancel::endLoop);
                         for (;;) {
                             const bool turn = co_await every.next();
                             // Ends the loop on cancellation, and also when the hub is gone, since
                             // the poll itself does not keep the hub alive.
                             if (!turn || weak.expired()) co_return;
                             // Each push is a task of its own on the main executor, so a slow
                             // slider read does not hold up the poll's next turn.
                             TaskHandle::spawn(
                                 main, "slider push",
                                 [weak]() -> asio::awaitable<void> {
                                     // The locked reference lives until the push finishes, which
                                     // keeps the members it uses valid across its waits.
                                     if (auto self = weak.lock()) co_await self->pushSliderState();
                                 },
                                 logger);
                         }
                     });
}

asio::awaitable<void> PhoneSurfaces::pushSliderState() {
    auto link = context_.liveLink();
    if (!link || !ports_.sliders) co_return;
    // Copies of the pointer and the choice are held across the wait below, so a settings change
    // meanwhile does not alter the read in progress.
    auto sliders = ports_.sliders;
    const auto choice = context_.settings().sliderChoice;
    auto state = co_await sliders->state(choice.first, choice.second);
    // Only the entries decide. If ten turns in a row read the same entries, the first sends a
    // packet and the other nine end here.
    if (lastSliderState_ && lastSliderState_->entries == state.entries) co_return;
    const bool changed = lastSliderState_ != state;
    // Stored as a copy before the state is moved into the packet.
    lastSliderState_ = state;
    if (changed) context_.notify(HubProperty::lastSliderState);
    auto packet = ports_.outbound->packet(Payload(std::move(state)), ports_.timestamps->now());
    // A state that did not go out stays the last one: the same values are not sent again until they change.
    co_await quietly(link->sendPacket(std::move(packet)));
}

asio::awaitable<void> PhoneSurfaces::send(Payload message) {
    // Worked out before the message is moved into the send, as the lines are built from its
    // contents.
    auto lines = linesFor(message);
    if (!lines) co_return;
    std::optional<std::string> success = std::move(lines->success);
    // The limit applies to the deck's log line alone: a deck whose line is held back still goes to
    // the phone, and its failure is still logged.
    if (success && std::holds_alternative<DockDeckMessage>(message)) {
        success = deckLines_.pass(ports_.sleepClock->now().nanoseconds, *success);
        if (!success) sayHeldBackDeckLinesWhenClosed();
    }
    const std::string_view failurePrefix = lines->failurePrefix;
    co_await context_.sendOnLiveLink(std::move(message), std::move(success), failurePrefix);
}

void PhoneSurfaces::sayHeldBackDeckLinesWhenClosed() {
    const auto closes = deckLines_.closesAt();
    // One waiting task serves every line held back in the same interval, so later calls return
    // here.
    if (deckLinesClosing_ || !closes) return;
    deckLinesClosing_ = tasks_.spawn("held-back deck lines",
                                     [weak = weakPart(context_.owner(), this), clock = ports_.sleepClock,
                                      closes = *closes]() -> asio::awaitable<void> {
                                         const bool slept =
                                             co_await sleepQuietly(*clock, SleepInstant{closes});
                                         auto self = weak.lock();
                                         // A cancelled sleep says nothing, because sessionEnded()
                                         // cancels this task and then logs the held-back lines
                                         // itself.
                                         if (!slept || !self) co_return;
                                         // Cleared so that a line held back in a later interval
                                         // can start a new wait; left set, the check at the top
                                         // would turn it away.
                                         self->deckLinesClosing_.reset();
                                         if (auto line = self->deckLines_.heldBack())
                                             self->context_.log(*line);
                                     });
}

template <typename M> std::function<void(M)> PhoneSurfaces::sender() {
    // Fixes the message type for one publisher while all of them share the same sending path.
    return [send = surfaceSend()](M message) { send(Payload(std::move(message))); };
}

std::function<void(Payload)> PhoneSurfaces::surfaceSend() {
    // The executor and logger are captured by value, so the callback can start its task without
    // reaching into the hub.
    return [weak = weakPart(context_.owner(), this), main = tasks_.mainExecutor(),
            logger = tasks_.logger()](Payload payload) {
        TaskHandle::spawn(
            main, "surface send",
            [weak, payload = std::move(payload)]() mutable -> asio::awaitable<void> {
                // Locked when the task runs rather than when the publisher calls, so a message
                // still queued when the hub goes is dropped; once locked, the hub stays alive
                // until the send ends.
                auto self = weak.lock();
                if (!self) co_return;
                co_await self->send(std::move(payload));
            },
            logger);
    };
}

} // namespace velto
