#pragma once

// The pipeline monitor of one side of a live link: stage rates over a window, tick hitches,
// memory-floor growth and CPU use, emitted once per window as a summary line, new complaints and
// a recovery line.

#include "VeltoCore/diagnostics/HitchMonitor.h"
#include "VeltoCore/diagnostics/LeakWatch.h"
#include "VeltoCore/diagnostics/PipelineHealth.h"
#include "VeltoCore/diagnostics/ProcessResources.h"
#include "VeltoCore/diagnostics/RateMeter.h"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velto {

class PerformanceTrace {
public:
    using Emit = std::function<void(const std::string&)>;
    using SampleResources = std::function<ResourceSample()>;

    // Both functions may be called from any thread, never under the trace's lock.
    PerformanceTrace(PipelineRole role, double windowSeconds, double expectedDisplayRate,
                     SampleResources sampleResources, Emit emit);
    PerformanceTrace(const PerformanceTrace&) = delete;
    PerformanceTrace& operator=(const PerformanceTrace&) = delete;

    PipelineRole role() const { return role_; }
    double expectedDisplayRate() const { return expectedDisplayRate_; }

    // An amount below 1 is ignored.
    void count(PipelineStage stage, int64_t amount);
    // Counts the stage once and notes a tick for the hitch monitor.
    void cadence(PipelineStage stage, double atSeconds);
    // Call every tick; emits only when a window closes.
    void harvest(double atSeconds);
    // Forgets memory floors, the CPU baseline and the complaint memory.
    void sessionEnded();

private:
    std::vector<std::string> closeWindow(double now, const ResourceSample& sample);

    const PipelineRole role_;
    const double expectedDisplayRate_;
    const SampleResources sampleResources_;
    const Emit emit_;

    std::mutex mutex_;
    RateMeter meter_;
    HitchMonitor hitches_;
    LeakWatch leaks_;
    std::optional<double> lastCPUSeconds_;
    std::set<std::string> lastComplaints_;
};

} // namespace velto
