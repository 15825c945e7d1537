#pragma once

// One live phone link's input pipeline: button reconciliation, pointer processing, smoothing and upsampling,
// liveness, clock offset and link-quality bookkeeping behind one lock, posting through the hub's event poster
// and the session's own scroll, swipe and magnification posters. The hub's pump hands it every message, its
// tick task drives the 8 ms display tick and its watchdog the silence check.

#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/diagnostics/LatencyRecorder.h"
#include "VeltoCore/diagnostics/LinkDoctor.h"
#include "VeltoCore/diagnostics/MotionQuality.h"
#include "VeltoCore/diagnostics/PerformanceTrace.h"
#include "VeltoCore/diagnostics/SignalMonitor.h"
#include "VeltoCore/link/ClockSynchronizer.h"
#include "VeltoCore/link/LivenessMonitor.h"
#include "VeltoCore/pointer/FrameUpsampler.h"
#include "VeltoCore/pointer/InputReconciler.h"
#include "VeltoCore/pointer/MotionSmoother.h"
#include "VeltoCore/pointer/PointerProcessor.h"
#include "VeltoCore/wire/Messages.h"
#include "input/MagnificationPoster.h"
#include "input/MissionControlOverlay.h"
#include "input/PointerPosting.h"
#include "input/ScrollPoster.h"
#include "input/SwipePoster.h"
#include "input/SystemShortcut.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velto {

// A session's statistics, read by the hub's status loop.
struct SessionStats {
    int64_t framesSeen = 0;
    int64_t releaseCount = 0;
    std::optional<LatencySnapshot> latency;
    std::optional<int64_t> clockOffsetNanoseconds;
    std::optional<int64_t> clockUncertaintyNanoseconds;
    bool isHoldingInput = false;
    int64_t silenceNanoseconds = 0;
    LinkDoctor::Verdict verdict = LinkDoctor::GatheringEvidence{};
    bool operator==(const SessionStats&) const = default;
};

// What the signal panel shows of a session.
struct SignalPanelReading {
    std::vector<SignalMonitor::Reading> readings;
    bool isTouchDown = false;
    std::optional<Vec2> lastPoint;
    LinkDoctor::Verdict verdict = LinkDoctor::GatheringEvidence{};
    bool operator==(const SignalPanelReading&) const = default;
};

class LinkSession {
public:
    using Emit = std::function<void(const std::string&)>;
    using StripAction = std::function<bool(uint16_t)>;
    using DockAction = std::function<void(const DockPressMessage&)>;
    using RailAction = std::function<void(const RailPressMessage&)>;
    using DeckRequestAction = std::function<void(const DeckRequestMessage&)>;
    using SliderAction = std::function<void(const SliderSetMessage&)>;

    // What the session needs of the desktop besides the poster: the user's system shortcuts, the overview
    // probe of the swipe poster, and where its page walks run.
    struct Desktop {
        SystemShortcut shortcuts{nullptr};
        std::shared_ptr<MissionControlOverlay> overlay;
        SwipePoster::WalkRunner walks;
    };

    // A deck key already performed, with the answer it got (none while it runs).
    struct PerformedDeckKey {
        IdempotencyKey key;
        std::optional<bool> outcome;
        bool operator==(const PerformedDeckKey&) const = default;
    };

    // Everything the lock guards.
    struct State {
        explicit State(LocalTimestamp now);

        InputReconciler reconciler;
        PointerProcessor processor;
        MotionSmoother smoother;
        FrameUpsampler upsampler;
        MotionQuality quality;
        SignalMonitor signals;
        LinkDoctor doctor;
        double lastQualityReportSeconds = 0;
        LivenessMonitor monitor;
        std::deque<PerformedDeckKey> performedDeckKeys; // oldest first
        ClockSynchronizer synchronizer{16};
        int64_t framesSeen = 0;
        int64_t releaseCount = 0;
        int64_t lastTimeSyncSent = 0;
    };

    static constexpr int64_t latencyCapacity = 4096;
    static constexpr std::size_t rememberedDeckKeys = 128;
    static constexpr Duration livenessTimeout = std::chrono::milliseconds(1500);
    static constexpr Duration heartbeatInterval = std::chrono::milliseconds(250);
    static constexpr int64_t timeSyncIntervalNanoseconds = 1'000'000'000;
    static constexpr double maximumDropoutHorizonSeconds = 0.25;

    // Reads VELTO_RAW_POINTER, VELTO_NO_UPSAMPLE and VELTO_LEGACY_CURVE once, here. `poster` and `timestamps`
    // must not be null; `emitTrace` receives the performance trace's lines.
    LinkSession(std::shared_ptr<PointerPosting> poster, std::shared_ptr<TimestampSource> timestamps,
                Emit emitTrace, Desktop desktop);
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    // ---- The pump, one packet at a time ----
    void noteSignal(MessageType type);
    void ingest(const PointerFrame& frame, uint32_t sequence, uint64_t sentAt);
    void ingest(const GestureBoundary& boundary);
    void ingest(const ScrollFrame& frame);
    void ingest(const SwipeFrame& frame);
    void ingest(const PinchFrame& frame);
    void ingest(const PointerAbsolute& aim);
    void noteInbound();
    void ingestTimeSync(const TimeSyncReply& reply, int64_t arrivedAt);
    // Whether the fixed system key's action succeeded; a repeat answers the first arrival's answer.
    bool perform(const DeckAction& action);
    void performDeckRequest(uint8_t page);
    void perform(const DockPressMessage& press);
    void perform(const RailPressMessage& press);
    void perform(const SliderSetMessage& move);
    bool shouldSendTimeSync();
    void noteLinkSample(int64_t worstGapMilliseconds, int64_t pointerFramesPerSecond);
    // The session clock, in nanoseconds.
    int64_t now() const;

    // ---- Timers and the main thread ----
    void smootherTick();
    // Milliseconds of silence when the link has just expired (all held input is then released), else none.
    std::optional<double> checkWatchdog();
    int64_t silenceNanoseconds();
    SessionStats snapshot();
    SignalPanelReading signalReadings();
    std::optional<PointerPosting::AimSnapshot> aimSnapshot();
    void setStripAction(StripAction action);
    void setDockAction(DockAction action);
    void setRailAction(RailAction action);
    void setDeckRequestAction(DeckRequestAction action);
    void setSliderAction(SliderAction action);
    void setDropoutPrediction(bool enabled, double horizonSeconds);
    void setExpectedCadence(bool halved);
    void releaseEverything();
    // The hub ends the session: every input it holds is let go of, after a frame still being applied, and
    // nothing the pump still hands over (frames, boundaries, aims) nor the display tick posts anything.
    void end();
    void setAccelerationCurve(AccelerationCurve curve);
    bool isHoldingAnything();

    // Fixed at creation by the environment.
    bool upsamples() const { return upsamples_; }
    bool rawPointer() const { return rawPointer_; }
    // A copy of the guarded state, for diagnostics and tests.
    State state() const;

private:
    template <typename F> struct ActionBox {
        mutable std::mutex mutex;
        F action;
        void set(F f) {
            F previous;
            {
                std::lock_guard lock(mutex);
                previous = std::exchange(action, std::move(f));
            }
            // The previous closure is released outside the lock: its captures may do anything.
        }
        F get() const {
            std::lock_guard lock(mutex);
            return action;
        }
    };

    using DecisionList = std::vector<PointerDecision>;

    double seconds(int64_t nanoseconds) const { return double(nanoseconds) / 1e9; }
    void markAliveLocked(int64_t now);
    void pointerBoundary(const GestureBoundary& boundary);
    void queueSmoothed(Vec2 delta, double atSeconds, DecisionList& into);
    void postQueued(const DecisionList& list);
    bool performSystemShortcut(JoystickCommand command);

    const std::shared_ptr<PointerPosting> poster_;
    const std::shared_ptr<TimestampSource> timestamps_;
    const SystemShortcut shortcuts_;
    LatencyRecorder latency_{latencyCapacity};
    PerformanceTrace trace_;
    bool rawPointer_ = false;
    bool upsamples_ = true;
    ScrollPoster scroll_;
    std::shared_ptr<SwipePoster> swipe_;
    MagnificationPoster magnification_;

    // Applying input holds it shared; the session's end takes it whole.
    std::shared_mutex inputGate_;
    bool ended_ = false;

    mutable std::mutex mutex_;
    State state_;

    ActionBox<StripAction> stripActionBox_;
    ActionBox<DockAction> dockActionBox_;
    ActionBox<RailAction> railActionBox_;
    ActionBox<DeckRequestAction> deckRequestBox_;
    ActionBox<SliderAction> sliderActionBox_;
};

} // namespace velto
