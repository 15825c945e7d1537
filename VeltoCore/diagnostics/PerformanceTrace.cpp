#include "VeltoCore/diagnostics/PerformanceTrace.h"

#include <cctype>
#include <cmath>
#include <fmt/format.h>

namespace velto {

namespace {
constexpr int64_t kLeakBucketSize = 30;
constexpr int64_t kLeakBucketCount = 10;
constexpr int64_t kLeakThresholdBytes = 8 * 1024 * 1024;
constexpr int64_t kLeakMinimumBuckets = 4;
constexpr double kHitchFactor = 2.0;

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}
} // namespace

PerformanceTrace::PerformanceTrace(PipelineRole role, double windowSeconds, double expectedDisplayRate,
                                   SampleResources sampleResources, Emit emit)
    : role_(role)
    , expectedDisplayRate_(expectedDisplayRate)
    , sampleResources_(std::move(sampleResources))
    , emit_(std::move(emit))
    , meter_(windowSeconds)
    , hitches_(1.0 / expectedDisplayRate, kHitchFactor)
    , leaks_(kLeakBucketSize, kLeakBucketCount, kLeakThresholdBytes, kLeakMinimumBuckets) {}

void PerformanceTrace::count(PipelineStage stage, int64_t amount) {
    if (amount < 1) return;
    std::lock_guard lock(mutex_);
    meter_.count(stage, amount);
}

void PerformanceTrace::cadence(PipelineStage stage, double t) {
    std::lock_guard lock(mutex_);
    meter_.count(stage, 1);
    hitches_.record(t);
}

void PerformanceTrace::harvest(double now) {
    const ResourceSample sample = sampleResources_ ? sampleResources_() : ResourceSample{};
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        lines = closeWindow(now, sample);
    }
    if (emit_)
        for (const auto& line : lines)
            emit_(line);
}

std::vector<std::string> PerformanceTrace::closeWindow(double now, const ResourceSample& sample) {
    const auto reading = meter_.harvest(now);
    if (!reading) return {};
    const HitchReading hitch = hitches_.harvest();

    std::optional<double> busyness;
    if (sample.cpuSeconds) {
        if (lastCPUSeconds_ && reading->seconds > 0)
            busyness = (*sample.cpuSeconds - *lastCPUSeconds_) / reading->seconds;
        lastCPUSeconds_ = sample.cpuSeconds;
    }
    std::optional<LeakWatch::Growth> growth;
    if (sample.footprintBytes) growth = leaks_.record(*sample.footprintBytes);

    auto complaints = PipelineHealth::complaints(*reading, role_, expectedDisplayRate_);
    auto resources = PipelineHealth::resourceComplaints(hitch, busyness, growth);
    complaints.insert(complaints.end(), std::make_move_iterator(resources.begin()),
                      std::make_move_iterator(resources.end()));

    std::string summary = fmt::format("perf {}: {}", rawValue(role_), reading->summary(role_));
    if (hitch.intervals >= 1) {
        fmt::format_to(std::back_inserter(summary), " \u00b7 worst gap {}ms",
                       std::llround(hitch.worstSeconds * 1000));
        if (hitch.hitches >= 1)
            fmt::format_to(std::back_inserter(summary), " \u00b7 hitches {}", hitch.hitches);
    }
    if (sample.footprintBytes)
        fmt::format_to(std::back_inserter(summary), " \u00b7 mem {}MB",
                       std::llround(double(*sample.footprintBytes) / 1048576.0));
    if (busyness)
        fmt::format_to(std::back_inserter(summary), " \u00b7 cpu {}%", std::llround(*busyness * 100));

    std::vector<std::string> lines;
    lines.push_back(std::move(summary));
    std::set<std::string> messages;
    for (const auto& c : complaints) {
        if (!lastComplaints_.contains(c.message))
            lines.push_back("perf " + upper(rawValue(c.severity)) + ": " + c.message);
        messages.insert(c.message);
    }
    if (complaints.empty() && !lastComplaints_.empty())
        lines.push_back("perf recovered: the pipeline is clear again");
    lastComplaints_ = std::move(messages);
    return lines;
}

void PerformanceTrace::sessionEnded() {
    std::lock_guard lock(mutex_);
    leaks_.reset();
    lastCPUSeconds_.reset();
    lastComplaints_.clear();
}

} // namespace velto
