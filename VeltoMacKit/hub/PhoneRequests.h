#pragma once

// The phone's requests: deck and trackpad-dock presses, deck page requests, slider moves and context-strip
// presses. The live session hands them over from the pump's thread; each starts a task on the main executor
// that carries it out only while its session is still the live one.

#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/wire/Messages.h"
#include "VeltoMacKit/HubSeams.h"
#include "VeltoMacKit/actions/DeckDesktop.h"
#include "VeltoMacKit/hub/DeckPressActions.h"
#include "VeltoMacKit/hub/HubPart.h"
#include "VeltoMacKit/hub/HubTasks.h"
#include "VeltoMacKit/surfaces/ContextStripPublisher.h"
#include "VeltoMacKit/surfaces/DockDeckPublisher.h"
#include "VeltoMacKit/surfaces/RailPublisher.h"
#include "input/PointerPosting.h"
#include "input/SystemShortcut.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velto {

class LinkSession;

class PhoneRequests {
public:
    // How long after opening an app its windows are shown, for a long press on its deck key.
    static constexpr Duration applicationWindowsDelay = std::chrono::milliseconds(220);

    struct Ports {
        // What a pressed key acts on; none leaves presses without effect.
        std::optional<DeckDesktop> desktop;
        std::shared_ptr<SleepClock> sleepClock;
        std::shared_ptr<SystemShortcut> shortcuts;
        // Its event source posts the key strokes.
        std::shared_ptr<PointerPosting> poster;
    };

    // What the requests need of the hub; asked on the main executor only.
    class Context : public HubPartContext {
    public:
        // The live session's generation: a request of another session is dropped.
        virtual int64_t sessionGeneration() const = 0;
        virtual std::shared_ptr<ContextStripPublisher> stripPublisher() const = 0;
        virtual std::shared_ptr<DockDeckPublisher> dockPublisher() const = 0;
        virtual std::shared_ptr<RailPublisher> railPublisher() const = 0;
        virtual std::shared_ptr<SliderSeam> sliders() const = 0;
        // The pin the user set for an app, the empty text when none.
        virtual std::string pinFor(const std::string& bundleID) const = 0;
    };

    PhoneRequests(Context& context, HubTasks tasks, Ports ports);

    // Takes the phone's requests that arrive on `session`, the session of that generation.
    void follow(LinkSession& session, int64_t generation);

    // Each may be called from any thread; `session` is the generation of the session that received it.
    void deckRequest(uint8_t page, int64_t session);
    void dockPress(uint8_t slot, uint32_t generation, DockPressMessage::Kind kind, int64_t session);
    void railPress(const RailPressMessage& press, int64_t session);
    void sliderSet(const SliderSetMessage& move, int64_t session);
    // Answers true as soon as its task has started.
    bool stripPress(uint16_t control, int64_t session);

private:
    template <typename Body> void spawnRequest(std::string name, int64_t session, Body body);

    Context& context_;
    HubTasks tasks_;
    Ports ports_;
    std::unique_ptr<DeckPressActions> actions_;
};

} // namespace velto
