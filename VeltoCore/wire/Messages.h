#pragma once

// The records of the 36 message kinds, the enumerations they carry and the limits the codec applies.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/wire/GestureTypes.h"
#include "VeltoCore/wire/LinkAttempt.h"
#include "VeltoCore/wire/LinkMedium.h"
#include "VeltoCore/wire/LinkPreference.h"
#include "VeltoCore/wire/MessageType.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// A closed range of single-precision values; the wire compares in single precision.
struct FloatRange {
    float lowerBound;
    float upperBound;
    constexpr bool contains(float v) const { return v >= lowerBound && v <= upperBound; }
};

// ---- Link, handshake and timing -------------------------------------------------------------------------

struct Hello {
    static constexpr MessageType messageType = MessageType::hello;
    static constexpr std::size_t maximumNameBytes = 128;

    uint8_t protocolVersion = 0;
    IdempotencyKey deviceID;
    std::string deviceName;
    Size2 surfaceSize;
    IdempotencyKey idempotencyKey;
    bool operator==(const Hello&) const = default;
};

struct HelloAck {
    static constexpr MessageType messageType = MessageType::helloAck;

    bool accepted = false;
    Size2 displayBounds;
    IdempotencyKey idempotencyKey;
    bool operator==(const HelloAck&) const = default;
};

struct PairingChallenge {
    static constexpr MessageType messageType = MessageType::pairingChallenge;

    std::vector<uint8_t> nonce;
    IdempotencyKey idempotencyKey;
    bool operator==(const PairingChallenge&) const = default;
};

struct PairingResponse {
    static constexpr MessageType messageType = MessageType::pairingResponse;

    std::vector<uint8_t> proof;
    IdempotencyKey idempotencyKey;
    bool operator==(const PairingResponse&) const = default;
};

struct ReleaseAll {
    static constexpr MessageType messageType = MessageType::releaseAll;
    enum class Reason : uint8_t {
        userDisconnected = 0,
        appBackgrounded = 1,
        sessionEnding = 2,
        watchdog = 3
    };
    static constexpr std::array<Reason, 4> allReasons{Reason::userDisconnected, Reason::appBackgrounded,
                                                      Reason::sessionEnding, Reason::watchdog};
    static constexpr std::optional<Reason> reasonFromRaw(uint8_t raw) {
        if (raw > 3) return std::nullopt;
        return Reason(raw);
    }

    Reason reason = Reason::userDisconnected;
    bool operator==(const ReleaseAll&) const = default;
};

struct Heartbeat {
    static constexpr MessageType messageType = MessageType::heartbeat;
    uint32_t token = 0;
    bool operator==(const Heartbeat&) const = default;
};

struct HeartbeatAck {
    static constexpr MessageType messageType = MessageType::heartbeatAck;
    uint32_t token = 0;
    bool operator==(const HeartbeatAck&) const = default;
};

struct TimeSyncRequest {
    static constexpr MessageType messageType = MessageType::timeSyncRequest;
    int64_t originateTime = 0;
    bool operator==(const TimeSyncRequest&) const = default;
};

struct TimeSyncReply {
    static constexpr MessageType messageType = MessageType::timeSyncReply;
    int64_t originateTime = 0;
    int64_t receiveTime = 0;
    int64_t transmitTime = 0;
    bool operator==(const TimeSyncReply&) const = default;
};

// A press of a fixed system key.
struct DeckAction {
    static constexpr MessageType messageType = MessageType::deckAction;
    uint32_t buttonID = 0;
    IdempotencyKey idempotencyKey;
    bool operator==(const DeckAction&) const = default;
};

struct DeckActionAck {
    static constexpr MessageType messageType = MessageType::deckActionAck;
    uint32_t buttonID = 0;
    bool succeeded = false;
    IdempotencyKey idempotencyKey;
    bool operator==(const DeckActionAck&) const = default;
};

struct Goodbye {
    static constexpr MessageType messageType = MessageType::goodbye;
    uint8_t reason = 0;
    bool operator==(const Goodbye&) const = default;
};

// ---- Touch stream ---------------------------------------------------------------------------------------

enum class GestureEdge : uint8_t { began = 1, ended = 2, cancelled = 3 };
inline constexpr std::array<GestureEdge, 3> kAllGestureEdges{GestureEdge::began, GestureEdge::ended,
                                                             GestureEdge::cancelled};
constexpr std::optional<GestureEdge> gestureEdgeFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 3) return std::nullopt;
    return GestureEdge(raw);
}

struct PointerSample {
    uint64_t elapsedNanoseconds = 0;
    float x = 0;
    float y = 0;
    bool operator==(const PointerSample&) const = default;
};

struct PointerFrame {
    static constexpr MessageType messageType = MessageType::pointerFrame;
    static constexpr std::size_t maximumSampleCount = 64;

    uint32_t generation = 0;
    std::vector<PointerSample> samples;
    ButtonMask buttons;
    ModifierMask modifiers;
    PressCounters pressCounters;
    bool operator==(const PointerFrame&) const = default;
};

struct GestureBoundary {
    static constexpr MessageType messageType = MessageType::gestureBoundary;
    GestureEdge edge = GestureEdge::began;
    GestureMode mode = GestureMode::pointer;
    uint32_t generation = 0;
    bool operator==(const GestureBoundary&) const = default;
};

// Held in 64 bits, sent in 32.
struct ScrollFrame {
    static constexpr MessageType messageType = MessageType::scrollFrame;
    static constexpr float maximumVelocity = 100000;

    uint32_t generation = 0;
    Vec2 displacement;
    Vec2 velocity;
    bool operator==(const ScrollFrame&) const = default;
};

struct SwipeFrame {
    static constexpr MessageType messageType = MessageType::swipeFrame;
    static constexpr float maximumProgress = 16;

    uint32_t generation = 0;
    SwipeAxis axis = SwipeAxis::horizontal;
    float progress = 0;
    bool operator==(const SwipeFrame&) const = default;
};

struct PinchFrame {
    static constexpr MessageType messageType = MessageType::pinchFrame;
    static constexpr float maximumMagnification = 4;

    uint32_t generation = 0;
    float magnification = 0;
    bool operator==(const PinchFrame&) const = default;
};

// A position in unit coordinates of the phone's surface.
struct PointerAbsolute {
    static constexpr MessageType messageType = MessageType::pointerAbsolute;
    float x = 0;
    float y = 0;
    bool operator==(const PointerAbsolute&) const = default;
};

struct SliderSetMessage {
    static constexpr MessageType messageType = MessageType::sliderSet;
    enum class Kind : uint8_t { volume = 0, brightness = 1, micGain = 2, musicVolume = 3 };
    static constexpr std::array<Kind, 4> allKinds{Kind::volume, Kind::brightness, Kind::micGain,
                                                  Kind::musicVolume};
    static constexpr std::optional<Kind> kindFromRaw(uint8_t raw) {
        if (raw > 3) return std::nullopt;
        return Kind(raw);
    }
    static constexpr std::string_view displayName(Kind k) {
        switch (k) {
        case Kind::volume:
            return "Volume";
        case Kind::brightness:
            return "Brightness";
        case Kind::micGain:
            return "Microphone gain";
        case Kind::musicVolume:
            return "Music volume";
        }
        return {};
    }

    Kind kind = Kind::volume;
    float value = 0;
    bool operator==(const SliderSetMessage&) const = default;
};

// ---- Deck, surfaces and settings ------------------------------------------------------------------------

// The buttons of the phone's context strip; the raw values are also deck-action button numbers.
enum class StripControl : uint16_t {
    skipBackward = 10,
    playPause = 11,
    skipForward = 12,
    volumeDown = 13,
    volumeUp = 14,
    navigateBack = 20,
    navigateForward = 21,
    navigateUp = 22,
    undo = 30,
    redo = 31,
    archive = 32,
    presentStart = 40,
    presentNext = 41,
    presentPrevious = 42,
    presentEnd = 43,
    toggleMute = 50,
    toggleCamera = 51,
    buildAndRun = 60,
    stopRunning = 61,
    stepOver = 62,
    stepInto = 63,
    stepOut = 64,
};
inline constexpr std::array<StripControl, 22> kAllStripControls{StripControl::skipBackward,
                                                                StripControl::playPause,
                                                                StripControl::skipForward,
                                                                StripControl::volumeDown,
                                                                StripControl::volumeUp,
                                                                StripControl::navigateBack,
                                                                StripControl::navigateForward,
                                                                StripControl::navigateUp,
                                                                StripControl::undo,
                                                                StripControl::redo,
                                                                StripControl::archive,
                                                                StripControl::presentStart,
                                                                StripControl::presentNext,
                                                                StripControl::presentPrevious,
                                                                StripControl::presentEnd,
                                                                StripControl::toggleMute,
                                                                StripControl::toggleCamera,
                                                                StripControl::buildAndRun,
                                                                StripControl::stopRunning,
                                                                StripControl::stepOver,
                                                                StripControl::stepInto,
                                                                StripControl::stepOut};
constexpr std::optional<StripControl> stripControlFromRaw(uint16_t raw) {
    for (StripControl c : kAllStripControls)
        if (uint16_t(c) == raw) return c;
    return std::nullopt;
}

// A press of a deck key.
struct DockPressMessage {
    static constexpr MessageType messageType = MessageType::dockPress;
    enum class Kind : uint8_t {
        activate = 0,
        expose = 1,
        flickUp = 2,
        flickDown = 3,
        flickLeft = 4,
        flickRight = 5
    };
    static constexpr std::array<Kind, 6> allKinds{Kind::activate,  Kind::expose,    Kind::flickUp,
                                                  Kind::flickDown, Kind::flickLeft, Kind::flickRight};
    static constexpr std::optional<Kind> kindFromRaw(uint8_t raw) {
        if (raw > 5) return std::nullopt;
        return Kind(raw);
    }
    static constexpr Kind kindFor(DeckFlick f) { return Kind(uint8_t(f) + 2); }
    static constexpr std::optional<DeckFlick> flick(Kind k) {
        if (k == Kind::activate || k == Kind::expose) return std::nullopt;
        return DeckFlick(uint8_t(k) - 2);
    }

    uint8_t slot = 0;
    uint32_t generation = 0;
    Kind kind = Kind::activate;
    bool operator==(const DockPressMessage&) const = default;
};

// A press of a trackpad-dock key.
struct RailPressMessage {
    static constexpr MessageType messageType = MessageType::railPress;
    uint8_t slot = 0;
    uint32_t generation = 0;
    bool operator==(const RailPressMessage&) const = default;
};

struct LinkPreferenceMessage {
    static constexpr MessageType messageType = MessageType::linkPreference;
    LinkPreference preference = LinkPreference::automatic;
    bool operator==(const LinkPreferenceMessage&) const = default;
};

// The nine gesture values the phone applies. Also stored as JSON, which is read without range checks;
// isWireValid() tells whether the wire would carry the value.
struct GestureTuningMessage {
    static constexpr MessageType messageType = MessageType::gestureTuning;
    static constexpr FloatRange distanceRange{1, 1000};
    static constexpr FloatRange commitRange{0.01f, 0.99f};
    static constexpr FloatRange secondsRange{0.05f, 2.0f};

    float singleTapMaximumTravelPoints = 0;
    float multiTapMaximumTravelPoints = 0;
    float dragConfirmationPoints = 0;
    float swipeAxisLockPoints = 0;
    float swipeFullProgressPoints = 0;
    float swipeCommitProgress = 0;
    float restingTravelPoints = 0;
    float dragWindowSeconds = 0;
    float holdDragDelaySeconds = 0;

    // The nine published fields of `t`, each narrowed to the nearest single-precision value.
    static GestureTuningMessage from(const GestureThresholds& t);
    // The thresholds a tuning stands for: the nine widened, the other seven at their defaults.
    GestureThresholds thresholds() const;
    // The label of the first value the wire decoder would refuse, in wire order; none when all pass.
    std::optional<std::string_view> wireViolation() const;
    bool isWireValid() const { return !wireViolation(); }

    bool operator==(const GestureTuningMessage&) const = default;
};

// One context control of the frontmost app.
struct ControlDescriptor {
    uint16_t identifier = 0;
    std::string symbol;
    std::string label;
    bool isPrimary = false;
    bool operator==(const ControlDescriptor&) const = default;
};

struct ContextControlsMessage {
    static constexpr MessageType messageType = MessageType::contextControls;
    static constexpr std::size_t maximumControls = 8;
    static constexpr std::size_t maximumStringBytes = 64;

    std::string appName;
    std::string focusedApp;
    std::vector<ControlDescriptor> controls;
    bool operator==(const ContextControlsMessage&) const = default;
};

// One published key of the deck or of the trackpad dock.
struct DockSlot {
    static constexpr std::size_t maximumStringBytes = 128;
    static constexpr std::size_t maximumIconBytes = 262144;

    uint8_t slot = 0;
    std::string bundleID;
    std::string name;
    std::vector<uint8_t> iconPNG;
    bool isRunning = false;
    bool operator==(const DockSlot&) const = default;
};

// One page of the deck.
struct DockDeckMessage {
    static constexpr MessageType messageType = MessageType::dockDeck;
    static constexpr std::size_t maximumSlots = 15;
    static constexpr std::size_t maximumPages = 4;
    static constexpr std::size_t maximumTotalSlots = 60;

    uint32_t generation = 0;
    uint8_t page = 0;
    uint8_t pageCount = 1;
    std::vector<DockSlot> slots;
    bool operator==(const DockDeckMessage&) const = default;
};

struct SliderStateMessage {
    static constexpr MessageType messageType = MessageType::sliderState;
    static constexpr std::size_t maxEntries = 8;
    static constexpr uint8_t emptySlotKind = 255;
    static constexpr uint8_t entryPayloadByteCount = 5;
    // The longest entry payload a receiver accepts; later senders may append fields it skips.
    static constexpr uint8_t maximumEntryPayloadBytes = 32;

    struct Entry {
        uint8_t kind = emptySlotKind;
        float value = 0;
        bool settable = false;

        static constexpr Entry of(SliderSetMessage::Kind k, float value, bool settable) {
            return {uint8_t(k), value, settable};
        }
        bool operator==(const Entry&) const = default;
    };

    std::vector<Entry> entries;
    bool operator==(const SliderStateMessage&) const = default;
};

// The deck's running and microphone marks: bit n belongs to deck slot n.
struct DockRunningMessage {
    static constexpr MessageType messageType = MessageType::dockRunning;

    uint32_t generation = 0;
    uint64_t running = 0;
    uint64_t microphone = 0;

    // `running` from the slots marked running; slots of 60 and above contribute nothing.
    static DockRunningMessage from(uint32_t generation, std::span<const DockSlot> slots, uint64_t microphone);
    constexpr bool isRunning(int slot) const {
        return slot >= 0 && slot < int(DockDeckMessage::maximumTotalSlots) && (running >> slot & 1) != 0;
    }
    // The publisher marks every slot of the deck, so the same bound as isRunning applies.
    constexpr bool isUsingMicrophone(int slot) const {
        return slot >= 0 && slot < int(DockDeckMessage::maximumTotalSlots) && (microphone >> slot & 1) != 0;
    }
    bool operator==(const DockRunningMessage&) const = default;
};

// The drag labels of the deck's app keys.
struct DeckBindingsMessage {
    static constexpr MessageType messageType = MessageType::deckBindings;
    static constexpr std::size_t maximumLabelBytes = 64;

    struct Labels {
        uint8_t slot = 0;
        std::string up;
        std::string down;
        std::string left;
        std::string right;

        const std::string& label(DeckFlick f) const {
            switch (f) {
            case DeckFlick::up:
                return up;
            case DeckFlick::down:
                return down;
            case DeckFlick::left:
                return left;
            case DeckFlick::right:
                return right;
            }
            return up;
        }
        bool isEmpty() const { return up.empty() && down.empty() && left.empty() && right.empty(); }
        bool operator==(const Labels&) const = default;
    };

    uint32_t generation = 0;
    std::vector<Labels> keys;

    // The first entry for the slot, or null.
    const Labels* labels(int slot) const {
        for (const Labels& l : keys)
            if (int(l.slot) == slot) return &l;
        return nullptr;
    }
    bool operator==(const DeckBindingsMessage&) const = default;
};

// The deck's glass appearance. Also stored as JSON, read without range checks; isWireValid() tells whether
// the wire would carry it.
struct DeckAppearanceMessage {
    static constexpr MessageType messageType = MessageType::deckAppearance;
    static constexpr FloatRange refractionRange{0, 30};
    static constexpr FloatRange aberrationRange{0, 1};
    static constexpr FloatRange specularRange{0, 3};
    static constexpr FloatRange bevelRange{0.01f, 0.6f};
    static constexpr FloatRange edgeLightRange{0, 1};

    float refraction = 0;
    float aberration = 0;
    float specular = 0;
    float bevel = 0;
    float edgeLight = 0;
    bool pressBurst = false;

    // The built-in appearance.
    static constexpr DeckAppearanceMessage shipped() { return {7.5f, 0.61f, 0.85f, 0.05f, 0.11f, false}; }
    // The label of the first value the wire decoder would refuse, in wire order; none when all pass.
    std::optional<std::string_view> wireViolation() const;
    bool isWireValid() const { return !wireViolation(); }

    bool operator==(const DeckAppearanceMessage&) const = default;
};

// The trackpad look by name (a TrackpadTheme case name).
struct TrackpadLookMessage {
    static constexpr MessageType messageType = MessageType::trackpadLook;
    static constexpr std::size_t maximumNameBytes = 32;
    std::string look;
    bool operator==(const TrackpadLookMessage&) const = default;
};

struct DisplayPaceMessage {
    static constexpr MessageType messageType = MessageType::displayPace;
    bool halved = false;
    bool operator==(const DisplayPaceMessage&) const = default;
};

struct StripTileMessage {
    static constexpr MessageType messageType = MessageType::stripTile;
    bool enabled = false;
    bool operator==(const StripTileMessage&) const = default;
};

enum class RailPosition : uint8_t { bottomCentre = 0, leftEdge = 1, rightEdge = 2 };
inline constexpr std::array<RailPosition, 3> kAllRailPositions{
    RailPosition::bottomCentre, RailPosition::leftEdge, RailPosition::rightEdge};
constexpr std::optional<RailPosition> railPositionFromRaw(uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return RailPosition(raw);
}
constexpr std::string_view displayName(RailPosition p) {
    switch (p) {
    case RailPosition::bottomCentre:
        return "Bottom";
    case RailPosition::leftEdge:
        return "Left";
    case RailPosition::rightEdge:
        return "Right";
    }
    return {};
}
constexpr bool isVertical(RailPosition p) {
    return p != RailPosition::bottomCentre;
}

enum class RailOrientation : uint8_t { both = 0, portrait = 1, landscape = 2 };
inline constexpr std::array<RailOrientation, 3> kAllRailOrientations{
    RailOrientation::both, RailOrientation::portrait, RailOrientation::landscape};
constexpr std::optional<RailOrientation> railOrientationFromRaw(uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return RailOrientation(raw);
}
constexpr std::string_view displayName(RailOrientation o) {
    switch (o) {
    case RailOrientation::both:
        return "Both";
    case RailOrientation::portrait:
        return "Portrait";
    case RailOrientation::landscape:
        return "Landscape";
    }
    return {};
}

// The trackpad dock.
struct DockRailMessage {
    static constexpr MessageType messageType = MessageType::dockRail;
    static constexpr std::size_t maximumSlots = 5;
    static constexpr std::size_t maximumIconBytes = 65536;

    uint32_t generation = 0;
    RailPosition position = RailPosition::bottomCentre;
    RailOrientation orientation = RailOrientation::both;
    std::vector<DockSlot> slots;
    bool operator==(const DockRailMessage&) const = default;
};

// The trackpad dock's running marks: bit n belongs to slot n.
struct RailRunningMessage {
    static constexpr MessageType messageType = MessageType::railRunning;
    uint32_t generation = 0;
    uint8_t running = 0;
    bool operator==(const RailRunningMessage&) const = default;
};

// The phone asks for one deck page.
struct DeckRequestMessage {
    static constexpr MessageType messageType = MessageType::deckRequest;
    uint8_t page = 0;
    bool operator==(const DeckRequestMessage&) const = default;
};

// The phone's report of its link path.
struct PathReportMessage {
    static constexpr MessageType messageType = MessageType::pathReport;
    static constexpr std::size_t maximumInterfaceNameBytes = 16;

    std::optional<LinkAttempt> attempt;
    LinkMedium medium = LinkMedium::unknown;
    bool isExpensive = false;
    bool isConstrained = false;
    std::string interfaceName;
    bool operator==(const PathReportMessage&) const = default;
};

} // namespace velto
