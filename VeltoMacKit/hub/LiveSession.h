#pragma once

// The live session: the admitted phone, its link and LinkSession, the pump that runs them and the status loop
// beside it, what the hub shows of the link (the path on both sides, the wire version, latency, verdict,
// held input), and the session's end. Each start takes a new generation; a newer session supersedes the live
// one, and everything an older generation left running finds its generation gone and lets go.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/diagnostics/LatencyRecorder.h"
#include "VeltoCore/diagnostics/LinkDoctor.h"
#include "VeltoCore/diagnostics/VerdictPresenter.h"
#include "VeltoCore/link/ListenerMachine.h"
#include "VeltoCore/link/OutboundSequencer.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoCore/wire/LinkRoute.h"
#include "VeltoCore/wire/Messages.h"
#include "VeltoMacKit/HubSeams.h"
#include "VeltoMacKit/hub/HubPart.h"
#include "VeltoMacKit/hub/HubTasks.h"
#include "input/LinkSession.h"
#include "input/PointerPosting.h"
#include "net/LinkPath.h"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velto {

class HotKeyProvider;
class MissionControlOverlay;
class Transport;
class TrustStore;

class LiveSession {
public:
    static constexpr Duration statusLoopInterval = std::chrono::milliseconds(250);
    // A summary line every five seconds.
    static constexpr int64_t summaryEveryTicks = 20;

    struct Ports {
        // The one input-event sink, lent to every session.
        std::shared_ptr<PointerPosting> poster;
        // Checked once a second while the session runs: a phone no longer paired loses it.
        std::shared_ptr<TrustStore> store;
        std::shared_ptr<TimestampSource> timestamps;
        std::shared_ptr<SleepClock> sleepClock;
        // Numbers every packet the hub sends.
        std::shared_ptr<OutboundSequencer> outbound;
        // Where the pump and its watchdogs run; none means the main executor.
        asio::any_io_executor networkExecutor;
        // Where the session's trace lines go; null means the process-wide sink.
        std::shared_ptr<LogSink> logSink;
        std::shared_ptr<HotKeyProvider> hotKeys;
        std::shared_ptr<MissionControlOverlay> overlay;
        std::shared_ptr<LogDrainSeam> logDrain;
        std::shared_ptr<ExperimentSeam> experiment;
    };

    // The settings a session follows.
    struct Settings {
        bool displayPaceHalved = false;
        bool dropoutCoverEnabled = false;
        double dropoutCoverHorizonSeconds = 0;
    };

    // What the live session needs of the hub; asked on the main executor only.
    class Context : public HubPartContext {
    public:
        virtual bool send(ListenerEvent event, std::string_view reason) = 0;
        virtual Settings settings() const = 0;
        // Whether the Mac's interface of that name is one of the cable side's.
        virtual bool isCableSide(const std::string& interfaceName) const = 0;
        // Pauses the advertisement while the session runs over Wi-Fi, Ethernet or cellular.
        virtual void updateAdvertising(const LinkPath& path) = 0;
        // The session ended: a paused advertisement comes back.
        virtual void resumeAdvertising() = 0;
        // A session started: the phone-facing settings and surfaces go out on it.
        virtual void sessionStarted() = 0;
        // The phone's requests on `session` go to the hub's handling of them, under its generation.
        virtual void routeRequests(LinkSession& session, int64_t generation) = 0;
        // The session ended: the surfaces stop publishing to it.
        virtual void sessionEnded() = 0;
        // Whether a pairing left the listener's keys stale; true once, then they count as reloaded.
        virtual bool takeStaleKeys() = 0;
        virtual void restart() = 0;
    };

    LiveSession(Context& context, HubTasks tasks, Ports ports);

    // Runs the session of an admitted link: starts it, returns once its pump has finished, and then finishes
    // it unless a newer session superseded it.
    asio::awaitable<void> run(std::shared_ptr<Transport> link, IdempotencyKey peer);

    // Makes `session` on `link` the live session of `peer` under a new generation, as a start does, without
    // its pump and status loop: for a session driven from elsewhere, which tells the hub what the loop would
    // (noteStats, storeLinkPath, notePathReport). Returns the new generation.
    int64_t install(IdempotencyKey peer, std::shared_ptr<Transport> link,
                    std::shared_ptr<LinkSession> session);
    // The live session's end as the listener machine orders it: a new generation, the pump cancelled, the
    // link aborted after the work in hand and every value shown of the link cleared.
    void end();
    // Lets go of every input the session holds, and of the poster's. As the session ends (`ending`), nothing
    // the pump still hands over is applied any more.
    void releaseInput(bool ending = false);

    // The phone being admitted, by name: what the status shows while it is served. It stays after the
    // session ends, for the status of a phone that supersedes it.
    void setPeerName(std::optional<std::string> name);

    // The Mac side's path of the live link; over a cable-side interface the Mac sees a direct link.
    void storeLinkPath(const LinkPath& path);
    // The same with the cable side's answer given.
    void storeLinkPath(const LinkPath& path, bool overCableSide);
    // A path report of the phone for the session of `generation`; one of another session is ignored.
    void notePathReport(const PathReportMessage& report, int64_t generation);
    // The wire version the live link speaks and the kinds it lacks; a start takes them from a negotiated
    // link.
    void noteWireVersion(std::optional<uint8_t> version, std::unordered_set<MessageType> unavailable);
    // One reading of the session, as the status loop takes it: latency, verdict, clock uncertainty and held
    // input.
    void noteStats(const SessionStats& stats);

    // The session follows a changed setting.
    void applyDisplayPace();
    void applyDropoutCover();

    // How long a failed send waits for its session's end before it says it failed, and how often it looks.
    static constexpr Duration kSendFailureSettle = std::chrono::seconds(1);
    static constexpr Duration kSendFailurePoll = std::chrono::milliseconds(20);
    // Runs one send on the live link with its log lines; without a link nothing happens.
    asio::awaitable<void> sendOnLiveLink(Payload payload, std::optional<std::string> success,
                                         std::string_view failurePrefix);

    // ---- Views
    LinkRoute linkRoute() const;
    std::optional<LinkAttempt> honouredAttempt() const;
    std::vector<std::string> unavailableWireFeatures() const;
    // The aim point for the pointer halo; none without a session.
    std::optional<PointerPosting::AimSnapshot> aimHalo() const;
    // Without a session, no rows, touch up, no point and gatheringEvidence.
    SignalPanelReading signalPanel() const;

    const std::optional<std::string>& peerName() const { return peerName_; }
    const std::optional<IdempotencyKey>& peer() const { return peer_; }
    const std::shared_ptr<Transport>& link() const { return link_; }
    const std::shared_ptr<LinkSession>& session() const { return session_; }
    int64_t generation() const { return generation_; }
    bool hasPump() const { return bool(pump_); }
    bool isHoldingInput() const { return isHoldingInput_; }
    const std::optional<LinkPath>& linkPath() const { return linkPath_; }
    const std::optional<PathReportMessage>& peerPathReport() const { return peerPathReport_; }
    std::optional<uint8_t> wireVersion() const { return wireVersion_; }
    const std::unordered_set<MessageType>& unavailableMessageTypes() const {
        return unavailableMessageTypes_;
    }
    bool macSawDirectLink() const { return macSawDirectLink_; }
    const std::optional<LatencySnapshot>& latency() const { return latency_; }
    const std::optional<LinkDoctor::Verdict>& verdict() const { return verdict_; }
    const VerdictPresenter& verdictHold() const { return verdictHold_; }
    std::optional<int64_t> latencyUncertaintyNanoseconds() const { return latencyUncertaintyNanoseconds_; }

private:
    template <typename T> void assign(T& field, T value, HubProperty property) {
        const bool changed = !(field == value);
        field = std::move(value);
        if (changed) context_.notify(property);
    }

    // Starts the session's pump and status loop; returns once the pump has finished, with the generation the
    // session ran under.
    asio::awaitable<int64_t> start(std::shared_ptr<Transport> link, IdempotencyKey peer);
    void finish(int64_t generation);
    // Clears what is shown of the link's path and wire.
    void clearLinkView();
    static asio::awaitable<void> statusLoop(std::weak_ptr<LiveSession> weak, int64_t generation,
                                            std::shared_ptr<LinkSession> session,
                                            std::shared_ptr<Transport> link,
                                            std::shared_ptr<SleepClock> clock);
    void statusTurn(int64_t tick, std::optional<std::string>& lastRoute, LinkSession& session,
                    const std::shared_ptr<Transport>& link);

    Context& context_;
    HubTasks tasks_;
    Ports ports_;
    std::optional<std::string> peerName_;
    std::optional<IdempotencyKey> peer_;
    std::shared_ptr<Transport> link_;
    std::shared_ptr<LinkSession> session_;
    std::optional<TaskHandle> pump_;
    int64_t generation_ = 0;
    bool isHoldingInput_ = false;
    std::optional<LinkPath> linkPath_;
    std::optional<PathReportMessage> peerPathReport_;
    std::optional<uint8_t> wireVersion_;
    std::unordered_set<MessageType> unavailableMessageTypes_;
    bool macSawDirectLink_ = false;
    std::optional<LatencySnapshot> latency_;
    std::optional<LinkDoctor::Verdict> verdict_;
    VerdictPresenter verdictHold_;
    std::optional<int64_t> latencyUncertaintyNanoseconds_;
};

} // namespace velto
