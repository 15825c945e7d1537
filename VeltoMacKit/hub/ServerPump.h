#pragma once

// The live session's pump: its receive loop and the three loops that run beside it, off the main executor.
// They touch the hub only through the log and path-report callbacks, which hand their work to the main
// executor and return at once: a main executor kept busy (a press that blocks it) never holds up receiving,
// so heartbeats keep being answered and counted, and the silence watchdog judges the phone by what arrives.

#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/link/OutboundSequencer.h"
#include "VeltoCore/link/Transport.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/wire/Messages.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velto {

class ExperimentSeam;
class LinkSession;

class ServerPump {
public:
    // Hands one hub log line to the main executor and returns without waiting for it to be written (nothing
    // is written when the hub is gone). Lines reach the log in the order they were handed over.
    using PumpLog = std::function<void(std::string)>;
    // Hands a path report to the hub on the main executor, after the lines handed over before it, and returns
    // at once.
    using PumpPathReport = std::function<void(PathReportMessage)>;
    struct PumpInputs {
        std::shared_ptr<Transport> link;
        std::shared_ptr<LinkSession> session;
        std::shared_ptr<OutboundSequencer> outbound;
        std::function<bool()> trustCheck;
        PumpLog log;
        PumpPathReport pathReport;
        // Where the three watchdogs are started, each on a strand of its own.
        asio::any_io_executor executor;
        // The hub's: the once-a-second pump line says how long a trip there took.
        asio::any_io_executor mainExecutor;
        std::shared_ptr<SleepClock> sleepClock;
        // The uptime clock of packet arrivals.
        std::shared_ptr<TimestampSource> uptime;
        // Stream A of the path experiment, while it records.
        std::shared_ptr<ExperimentSeam> experiment;
    };
    static constexpr Duration trustCheckInterval = std::chrono::seconds(1);
    static constexpr Duration silenceCheckInterval = std::chrono::milliseconds(100);
    static constexpr Duration displayTickInterval = std::chrono::milliseconds(8);
    static constexpr int64_t silenceLimitNanoseconds = 12'000'000'000;
    // Receives and dispatches until the link fails or the phone says goodbye; never throws.
    static asio::awaitable<void> runSessionPump(PumpInputs inputs);
    static asio::awaitable<void> watchTrust(std::function<bool()> trustCheck, PumpLog log,
                                            std::shared_ptr<LinkSession> session,
                                            std::shared_ptr<Transport> link,
                                            std::shared_ptr<SleepClock> clock);
    static asio::awaitable<void> watchSilence(std::shared_ptr<LinkSession> session, PumpLog log,
                                              std::shared_ptr<Transport> link,
                                              std::shared_ptr<SleepClock> clock);
    static asio::awaitable<void> runDisplayTick(std::shared_ptr<LinkSession> session,
                                                std::shared_ptr<SleepClock> clock);
    // The pump's own unified-log category.
    static const Logger& pumpLog();
    // A phone's path report as shown in the hub log.
    static std::string describe(const PathReportMessage& report);
};

} // namespace velto
