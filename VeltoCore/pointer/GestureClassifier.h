#pragma once

// The phone's touch recogniser: contacts in, pointer, tap, drag, scroll, pinch and swipe decisions out.

#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/pointer/OneEuroFilter.h"
#include "VeltoCore/pointer/VelocityWindow.h"
#include "VeltoCore/wire/GestureTypes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace velto {

// Where a drag came from.
enum class DragOrigin : uint8_t {
    announced,  // a tap whose click was already reported, then a drag
    silentHold, // a finger held still, then moved
};

struct GestureDecision {
    struct PointerBegan {
        bool operator==(const PointerBegan&) const = default;
    };
    struct PointerMoved {
        Vec2 displacement; // accumulated over the run, not a delta
        bool operator==(const PointerMoved&) const = default;
    };
    struct PointerEnded {
        bool cancelled = false;
        bool operator==(const PointerEnded&) const = default;
    };
    struct ScrollBegan {
        bool operator==(const ScrollBegan&) const = default;
    };
    struct Scrolled {
        Vec2 displacement;
        Vec2 velocity;
        bool operator==(const Scrolled&) const = default;
    };
    struct ScrollEnded {
        bool operator==(const ScrollEnded&) const = default;
    };
    struct PinchBegan {
        bool operator==(const PinchBegan&) const = default;
    };
    struct Pinched {
        double magnification = 0; // natural logarithm of the spread ratio
        bool operator==(const Pinched&) const = default;
    };
    struct PinchEnded {
        bool cancelled = false;
        bool operator==(const PinchEnded&) const = default;
    };
    struct SwipeBegan {
        SwipeAxis axis = SwipeAxis::horizontal;
        bool operator==(const SwipeBegan&) const = default;
    };
    struct SwipeProgressed {
        double progress = 0;
        bool operator==(const SwipeProgressed&) const = default;
    };
    struct SwipeEnded {
        bool committed = false;
        bool operator==(const SwipeEnded&) const = default;
    };
    struct Click {
        MouseButton button = MouseButton::left;
        bool operator==(const Click&) const = default;
    };
    struct DragBegan {
        DragOrigin origin = DragOrigin::announced;
        bool operator==(const DragBegan&) const = default;
    };
    struct DragEnded {
        bool operator==(const DragEnded&) const = default;
    };
    using Value = std::variant<PointerBegan, PointerMoved, PointerEnded, ScrollBegan, Scrolled, ScrollEnded,
                               PinchBegan, Pinched, PinchEnded, SwipeBegan, SwipeProgressed, SwipeEnded,
                               Click, DragBegan, DragEnded>;

    Value value;

    static GestureDecision pointerBegan() { return {PointerBegan{}}; }
    static GestureDecision pointerMoved(Vec2 d) { return {PointerMoved{d}}; }
    static GestureDecision pointerEnded(bool cancelled) { return {PointerEnded{cancelled}}; }
    static GestureDecision scrollBegan() { return {ScrollBegan{}}; }
    static GestureDecision scrolled(Vec2 displacement, Vec2 velocity) {
        return {Scrolled{displacement, velocity}};
    }
    static GestureDecision scrollEnded() { return {ScrollEnded{}}; }
    static GestureDecision pinchBegan() { return {PinchBegan{}}; }
    static GestureDecision pinched(double m) { return {Pinched{m}}; }
    static GestureDecision pinchEnded(bool cancelled) { return {PinchEnded{cancelled}}; }
    static GestureDecision swipeBegan(SwipeAxis axis) { return {SwipeBegan{axis}}; }
    static GestureDecision swipeProgressed(double p) { return {SwipeProgressed{p}}; }
    static GestureDecision swipeEnded(bool committed) { return {SwipeEnded{committed}}; }
    static GestureDecision click(MouseButton b) { return {Click{b}}; }
    static GestureDecision dragBegan(DragOrigin origin) { return {DragBegan{origin}}; }
    static GestureDecision dragEnded() { return {DragEnded{}}; }

    bool operator==(const GestureDecision&) const = default;
};

class GestureClassifier {
public:
    using ContactID = std::intptr_t;
    using IDSet = std::set<ContactID>;

    struct Contact {
        double landedAtSeconds = 0;
        Vec2 origin;
        Vec2 position;
        double peakDisplacement = 0; // farthest from origin so far
        bool operator==(const Contact&) const = default;
    };

    // The gesture in progress.
    struct Run {
        GestureMode mode = GestureMode::pointer;
        double startedAtSeconds = 0;
        int peakCount = 0;
        IDSet trackedIDs;
        IDSet presentIDs;
        Vec2 lastCentroid;
        Vec2 displacement;
        Vec2 lastEmitted;
        bool announced = false;
        std::optional<SwipeAxis> axis;
        double progress = 0;
        std::optional<double> initialSpan;
        double pinchLockBase = 0;
        double axisLockBase = 0;
        bool isDragCandidate = false;
        bool isHoldDragCandidate = false;
        bool isDragging = false;
        OneEuroFilter smoothX;
        OneEuroFilter smoothY;
        VelocityWindow velocity{scrollVelocityWindowNanoseconds};
        std::optional<double> lastSampleSeconds;
        bool operator==(const Run&) const = default;
    };

    static constexpr uint64_t scrollVelocityWindowNanoseconds = 30'000'000;

    explicit GestureClassifier(const GestureThresholds& thresholds = GestureThresholds::measured());

    // The decisions one touch frame caused, in order. Times must not decrease.
    std::vector<GestureDecision> update(std::span<const TouchContact> contacts, double atSeconds);
    // Ends the run as cancelled and forgets every contact.
    std::vector<GestureDecision> cancel(double atSeconds);
    bool isHoldDragMature(double atSeconds) const;
    std::optional<GestureMode> currentMode() const;
    bool isDragging() const { return run_ && run_->isDragging; }

    GestureThresholds thresholds;

    const std::map<ContactID, Contact>& live() const { return live_; }
    const std::map<ContactID, Contact>& departed() const { return departed_; }
    const std::optional<Run>& run() const { return run_; }
    std::optional<double> dragArmedUntilSeconds() const { return dragArmedUntilSeconds_; }

private:
    using Decisions = std::vector<GestureDecision>;

    void trackContacts(std::span<const TouchContact> contacts, double now);
    IDSet activeContactIDs(double now) const;
    Vec2 centroid(const IDSet& ids) const;
    std::optional<double> span(const IDSet& ids) const;
    void beginRun(double now, Decisions& out);
    void startRun(GestureMode mode, const IDSet& ids, double start, double now, Decisions& out);
    void advanceRun(double now, Decisions& out);
    IDSet presentIDs() const;
    void finishRun(bool cancelled, double now, Decisions& out);
    std::optional<MouseButton> tapButton(const Run& run, double now) const;
    void step(double now, Decisions& out);
    void stepPointer(Run& run, double now, Decisions& out);
    void stepScroll(Run& run, double now, Decisions& out);
    void stepSwipe(Run& run, Decisions& out);
    void stepPinch(Run& run, Decisions& out);

    std::map<ContactID, Contact> live_;
    std::map<ContactID, Contact> departed_;
    std::optional<Run> run_;
    std::optional<double> dragArmedUntilSeconds_;
};

} // namespace velto

template <> struct std::hash<velto::GestureDecision> {
    std::size_t operator()(const velto::GestureDecision& d) const noexcept {
        using G = velto::GestureDecision;
        std::size_t seed = std::hash<std::size_t>{}(d.value.index());
        auto vec = [&seed](velto::Vec2 v) { velto::hashCombine(seed, std::hash<velto::Vec2>{}(v)); };
        auto num = [&seed](double v) { velto::hashCombine(seed, velto::hashDouble(v)); };
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, G::PointerMoved>)
                    vec(c.displacement);
                else if constexpr (std::is_same_v<T, G::Scrolled>) {
                    vec(c.displacement);
                    vec(c.velocity);
                } else if constexpr (std::is_same_v<T, G::Pinched>)
                    num(c.magnification);
                else if constexpr (std::is_same_v<T, G::SwipeProgressed>)
                    num(c.progress);
                else if constexpr (std::is_same_v<T, G::PointerEnded> || std::is_same_v<T, G::PinchEnded>)
                    velto::hashCombine(seed, std::hash<bool>{}(c.cancelled));
                else if constexpr (std::is_same_v<T, G::SwipeEnded>)
                    velto::hashCombine(seed, std::hash<bool>{}(c.committed));
                else if constexpr (std::is_same_v<T, G::SwipeBegan>)
                    velto::hashCombine(seed, std::hash<velto::SwipeAxis>{}(c.axis));
                else if constexpr (std::is_same_v<T, G::Click>)
                    velto::hashCombine(seed, std::hash<velto::MouseButton>{}(c.button));
                else if constexpr (std::is_same_v<T, G::DragBegan>)
                    velto::hashCombine(seed, std::hash<velto::DragOrigin>{}(c.origin));
            },
            d.value);
        return seed;
    }
};
