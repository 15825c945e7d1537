#include "VeltoCore/diagnostics/PipelineHealth.h"

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace velto {

namespace {

using Severity = PipelineComplaint::Severity;

// Whole number, halves away from zero.
long long whole(double v) {
    return std::llround(v);
}

std::vector<PipelineComplaint> senderComplaints(const PipelineReading& r, double expected) {
    using S = PipelineStage;
    std::vector<PipelineComplaint> out;
    const bool timed = r.seconds > 0;
    const double ticks = r.rate(S::displayTick);
    if (timed) {
        const bool ruleA = ticks > 0 && r.rate(S::flushDelivered) == 0;
        if (ruleA) {
            out.push_back(
                {Severity::stalled, fmt::format("the display link is ticking {}/s and no session is "
                                                "listening - nothing can be sent",
                                                whole(ticks))});
        } else {
            if (r.rate(S::flushDropped) > 0)
                out.push_back({Severity::warning, fmt::format("{}/s flush ticks found no listener",
                                                              whole(r.rate(S::flushDropped)))});
            if (r.rate(S::flushDelivered) > 0 && r.rate(S::frameSent) == 0)
                out.push_back(
                    {Severity::stalled, fmt::format("flushes are being delivered {}/s and no frame is "
                                                    "leaving - the send loop is wedged",
                                                    whole(r.rate(S::flushDelivered)))});
        }
    }
    if (r.count(S::sendFailed) > 0)
        out.push_back({Severity::warning, fmt::format("{}/s sends failed", whole(r.rate(S::sendFailed)))});
    if (timed && ticks > 0 && ticks < 0.75 * expected)
        out.push_back({Severity::warning, fmt::format("the display link is running at {}Hz, not {}Hz",
                                                      whole(ticks), whole(expected))});
    return out;
}

std::vector<PipelineComplaint> receiverComplaints(const PipelineReading& r) {
    using S = PipelineStage;
    std::vector<PipelineComplaint> out;
    if (r.seconds > 0) {
        if (r.rate(S::glideTick) > 0 && r.rate(S::frameReceived) == 0)
            out.push_back({Severity::stalled, fmt::format("ticking {}/s with no frames arriving - "
                                                          "the peer has stopped sending",
                                                          whole(r.rate(S::glideTick)))});
        if (r.rate(S::sampleReceived) > 0 && r.rate(S::movePosted) == 0)
            out.push_back(
                {Severity::stalled, fmt::format("{}/s samples arriving and no cursor movement posted",
                                                whole(r.rate(S::sampleReceived)))});
    }
    if (r.count(S::scrollReceived) > 0 && r.count(S::scrollPosted) == 0)
        out.push_back({Severity::warning, fmt::format("scroll frames arriving {}/s and no scroll posted",
                                                      whole(r.rate(S::scrollReceived)))});
    return out;
}

// One decimal, the tenths rounded halves away from zero.
std::string oneDecimal(double v) {
    const long long t = whole(v * 10);
    return fmt::format("{}.{}", t / 10, std::llabs(t) % 10);
}

} // namespace

std::string_view rawValue(PipelineComplaint::Severity severity) {
    return severity == Severity::warning ? "warning" : "stalled";
}

std::optional<PipelineComplaint::Severity> pipelineComplaintSeverityFromRaw(std::string_view raw) {
    if (raw == "warning") return Severity::warning;
    if (raw == "stalled") return Severity::stalled;
    return std::nullopt;
}

std::vector<PipelineComplaint> PipelineHealth::complaints(const PipelineReading& reading, PipelineRole role,
                                                          double expectedDisplayRate) {
    return role == PipelineRole::sender ? senderComplaints(reading, expectedDisplayRate)
                                        : receiverComplaints(reading);
}

std::vector<PipelineComplaint>
PipelineHealth::resourceComplaints(const HitchReading& hitches, std::optional<double> busyness,
                                   const std::optional<LeakWatch::Growth>& growth) {
    std::vector<PipelineComplaint> out;
    if (growth)
        out.push_back({Severity::warning, "memory floor rose " +
                                              oneDecimal(double(growth->byBytes()) / 1048576.0) +
                                              "MB with no session change - likely a leak"});
    if (hitches.hitches >= 1)
        out.push_back({Severity::warning, fmt::format("{} hitches, worst gap {}ms", hitches.hitches,
                                                      whole(hitches.worstSeconds * 1000))});
    if (busyness && *busyness > 0.9)
        out.push_back({Severity::warning, fmt::format("using {}% of a core", whole(*busyness * 100))});
    return out;
}

} // namespace velto
