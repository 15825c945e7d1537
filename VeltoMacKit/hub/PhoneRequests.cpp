/*
 * Turns what a phone sends over a live session into work on this computer: sending a deck page,
 * opening applications, running deck operations, moving sliders and pressing keys. The session's
 * callbacks go through one helper, which starts a task on the main executor and drops the request
 * if the hub part is gone or another session has taken over. What is left looks up its target in
 * the context's current publishers, so a missing publisher or an empty slot ends it quietly.
 * Presses on the dock and the rail must also match the generation their publisher now has, since a
 * slot number means something only within one layout.
 */
#include "VeltoMacKit/hub/PhoneRequests.h"

#include "input/LinkSession.h"

#include <boost/asio/this_coro.hpp>

namespace velto {

PhoneRequests::PhoneRequests(Context& context, HubTasks tasks, Ports ports)
    : context_(context)
    , tasks_(std::move(tasks))
    , ports_(std::move(ports)) {
    // Without a desktop `actions_` stays null, so each use below tests it first. Both callbacks
    // hold `context` by reference, so it must outlive the actions.
    if (ports_.desktop)
        actions_ = std::make_unique<DeckPressActions>(
            *ports_.desktop, *ports_.sleepClock, [&context](const std::string& line) { context.log(line); },
            [&context](const std::string& bundleID) { return context.pinFor(bundleID); });
}

// Binds the session's callbacks to the generation given here. The number is captured by value, so
// a session that has been superseded goes on presenting its old one and is told apart by it.
void PhoneRequests::follow(LinkSession& session, int64_t generation) {
    // The requests arrive on the pump's thread; each only starts a task and returns.
    auto weak = weakPart(context_.owner(), this);
    session.setDeckRequestAction([weak, generation](const DeckRequestMessage& request) {
        if (auto self = weak.lock()) self->deckRequest(request.page, generation);
    });
    session.setDockAction([weak, generation](const DockPressMessage& press) {
        if (auto self = weak.lock()) self->dockPress(press.slot, press.generation, press.kind, generation);
    });
    session.setRailAction([weak, generation](const RailPressMessage& press) {
        if (auto self = weak.lock()) self->railPress(press, generation);
    });
    session.setSliderAction([weak, generation](const SliderSetMessage& move) {
        if (auto self = weak.lock()) self->sliderSet(move, generation);
    });
    // The one callback here that returns an answer: true also when the hub part is already gone.
    session.setStripAction([weak, generation](uint16_t control) {
        auto self = weak.lock();
        return self ? self->stripPress(control, generation) : true;
    });
}

// `body` gets a strong pointer, which keeps the hub part alive across its suspensions. The session
// is compared once, before the body starts: a body already waiting is not stopped by a later
// change of session.
template <typename Body> void PhoneRequests::spawnRequest(std::string name, int64_t session, Body body) {
    // Called on the pump's thread: the task holds the hub weakly and looks at it only on the main executor.
    TaskHandle::spawn(
        tasks_.mainExecutor(), std::move(name),
        [weak = weakPart(context_.owner(), this), session,
         body = std::move(body)]() -> asio::awaitable<void> {
            auto self = weak.lock();
            // A request that an ended or superseded session still delivers (a revoked phone's press in
            // flight) is not carried out.
            if (!self || self->context_.sessionGeneration() != session) co_return;
            co_await body(self);
        },
        tasks_.logger());
}

void PhoneRequests::deckRequest(uint8_t page, int64_t session) {
    spawnRequest("deck request", session,
                 [page](std::shared_ptr<PhoneRequests> self) -> asio::awaitable<void> {
                     if (auto dock = self->context_.dockPublisher()) dock->sendPage(page);
                     co_return;
                 });
}

// Two numbers guard a press: `session` is the link it came over, `generation` the dock layout the
// phone was showing.
void PhoneRequests::dockPress(uint8_t slot, uint32_t generation, DockPressMessage::Kind kind,
                              int64_t session) {
    spawnRequest("deck press", session,
                 [slot, generation, kind](std::shared_ptr<PhoneRequests> self) -> asio::awaitable<void> {
                     auto dock = self->context_.dockPublisher();
                     // A press made on layout 4 that runs when the dock is at 5 does nothing, as
                     // its slot may hold something else by now.
                     if (!dock || dock->generation() != generation) co_return;
                     auto* actions = self->actions_.get();
                     // Operations come before applications: such a slot answers only to activate,
                     // and the dock is refreshed once the operation has finished.
                     if (auto operation = dock->operation(slot)) {
                         if (kind != DockPressMessage::Kind::activate) co_return;
                         if (actions) co_await actions->perform(std::move(*operation));
                         dock->refresh();
                         co_return;
                     }
                     auto url = dock->url(slot);
                     if (!url) co_return;
                     // Asked before the plain kinds, so a press that yields an exit action does
                     // not also open the application. A kind that yields none and is neither
                     // activate nor expose does nothing.
                     if (auto exit = dock->exitAction(slot, uint8_t(kind))) {
                         // Named: g++ 12 mishandles temporaries built inside a co_await expression.
                         auto bundleID = dock->bundleID(slot);
                         if (actions) co_await actions->perform(std::move(*exit), std::move(bundleID), *url);
                         co_return;
                     }
                     if (kind == DockPressMessage::Kind::activate) {
                         if (actions) co_await actions->openApplication(*url);
                     } else if (kind == DockPressMessage::Kind::expose) {
                         // The shortcut names no application and acts on the one in front, so the
                         // application is opened first and given `applicationWindowsDelay` to get
                         // there.
                         if (actions) co_await actions->openApplication(*url);
                         auto clock = self->ports_.sleepClock;
                         co_await sleepQuietly(*clock, clock->now().advanced(applicationWindowsDelay));
                         co_await asio::this_coro::throw_if_cancelled(false);
                         self->ports_.shortcuts->press(SystemShortcut::Identifier::applicationWindows,
                                                       *self->ports_.poster->eventSource());
                     }
                 });
}

void PhoneRequests::railPress(const RailPressMessage& press, int64_t session) {
    spawnRequest("trackpad dock press", session,
                 [press](std::shared_ptr<PhoneRequests> self) -> asio::awaitable<void> {
                     auto rail = self->context_.railPublisher();
                     // The rail counts its own generations, apart from the dock's.
                     if (!rail || rail->generation() != press.generation) co_return;
                     auto url = rail->url(press.slot);
                     if (!url || !self->actions_) co_return;
                     co_await self->actions_->openApplication(*url);
                 });
}

void PhoneRequests::sliderSet(const SliderSetMessage& move, int64_t session) {
    spawnRequest("slider move", session,
                 [move](std::shared_ptr<PhoneRequests> self) -> asio::awaitable<void> {
                     // A move carries no layout check here; it goes to the sliders as it came.
                     if (auto sliders = self->context_.sliders()) sliders->apply(move);
                     co_return;
                 });
}

bool PhoneRequests::stripPress(uint16_t control, int64_t session) {
    spawnRequest("strip press", session,
                 [control](std::shared_ptr<PhoneRequests> self) -> asio::awaitable<void> {
                     auto strip = self->context_.stripPublisher();
                     if (!strip) co_return;
                     // Looked up when the task runs, not when the press arrived, so the strip as
                     // it stands then decides; a control without a keystroke is ignored.
                     if (auto keystroke = strip->keystroke(control))
                         SystemShortcut::press(keystroke->keyCode, keystroke->flags,
                                               *self->ports_.poster->eventSource());
                     co_return;
                 });
    // Returned before the task has looked at the strip, so true does not mean that a key was
    // pressed.
    return true;
}

} // namespace velto
