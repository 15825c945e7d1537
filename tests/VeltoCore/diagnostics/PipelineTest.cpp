#include "VeltoCore/diagnostics/PipelineHealth.h"
#include "VeltoCore/diagnostics/RateMeter.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using S = PipelineStage;
using Sev = PipelineComplaint::Severity;
const std::string dot = " \u00b7 ";

PipelineReading reading(std::initializer_list<std::pair<S, int64_t>> counts, double seconds = 1.0) {
    PipelineReading r;
    for (auto [s, n] : counts)
        r.counts[size_t(s)] = n;
    r.seconds = seconds;
    return r;
}

TEST(PipelineStageTest, RawValuesAndRoles) {
    EXPECT_EQ(kAllPipelineStages.size(), 21u);
    EXPECT_EQ(pipelineStageFromRaw("glideTick"), S::glideTick);
    EXPECT_FALSE(pipelineStageFromRaw("GlideTick"));
    for (auto s : kAllPipelineStages)
        EXPECT_EQ(pipelineStageFromRaw(rawValue(s)), s);
    EXPECT_EQ(rawValue(S::frameFromRetiredGesture), "frameFromRetiredGesture");
    EXPECT_EQ(role(S::sendFailed), PipelineRole::sender);
    EXPECT_EQ(role(S::frameReceived), PipelineRole::receiver);
    EXPECT_EQ(role(S::swipeReceived), PipelineRole::receiver);
    EXPECT_EQ(pipelineRoleFromRaw("receiver"), PipelineRole::receiver);
    EXPECT_FALSE(pipelineRoleFromRaw("Sender"));
}

TEST(RateMeterTest, FirstHarvestOpensTheWindow) {
    RateMeter m(1.0);
    m.count(S::frameReceived, 50);
    EXPECT_FALSE(m.harvest(100.0));
    m.count(S::frameReceived, 3);
    EXPECT_FALSE(m.harvest(100.75));
    m.count(S::frameReceived, 2);
    const auto r = m.harvest(101.25);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seconds, 1.25);
    EXPECT_EQ(r->count(S::frameReceived), 5);
    EXPECT_EQ(r->rate(S::frameReceived), 4.0);
    EXPECT_EQ(m.windowStartSeconds, 101.25);
    EXPECT_EQ(m.counts[size_t(S::frameReceived)], 0);
    EXPECT_FALSE(m.harvest(102.0));
    EXPECT_TRUE(m.harvest(102.25));
}

TEST(PipelineReadingTest, Summaries) {
    const auto r =
        reading({{S::frameReceived, 120}, {S::sampleReceived, 240}, {S::glideTick, 125}, {S::movePosted, 0}});
    EXPECT_EQ(r.summary(PipelineRole::receiver),
              "frameReceived 120/s" + dot + "sampleReceived 240/s" + dot + "glideTick 125/s");
    EXPECT_EQ(r.summary(PipelineRole::sender), "idle");
    EXPECT_EQ(reading({{S::frameSent, 1}}, 2.5).summary(PipelineRole::sender), "frameSent 0/s");
    EXPECT_EQ(reading({{S::frameSent, 5}}, 2.0).summary(PipelineRole::sender), "frameSent 3/s");
    EXPECT_EQ(reading({{S::frameSent, 5}}, 0).rate(S::frameSent), 0);
}

struct ComplaintCase {
    const char* name;
    PipelineReading reading;
    PipelineRole role;
    std::vector<PipelineComplaint> expected;
};

TEST(PipelineHealthTest, StageRules) {
    const auto recv = PipelineRole::receiver, send = PipelineRole::sender;
    const std::vector<ComplaintCase> cases = {
        {"receiver glide only",
         reading({{S::glideTick, 125}}),
         recv,
         {{Sev::stalled, "ticking 125/s with no frames arriving - the peer has stopped sending"}}},
        {"samples and no moves",
         reading({{S::sampleReceived, 240}, {S::frameReceived, 120}}),
         recv,
         {{Sev::stalled, "240/s samples arriving and no cursor movement posted"}}},
        {"scroll not posted",
         reading({{S::scrollReceived, 30}}),
         recv,
         {{Sev::warning, "scroll frames arriving 30/s and no scroll posted"}}},
        {"scroll posted", reading({{S::scrollReceived, 30}, {S::scrollPosted, 1}}), recv, {}},
        {"scroll with no window",
         reading({{S::scrollReceived, 30}, {S::glideTick, 5}}, 0),
         recv,
         {{Sev::warning, "scroll frames arriving 0/s and no scroll posted"}}},
        {"receiver ignores sender stages", reading({{S::displayTick, 120}}), recv, {}},
        {"display ticking, nobody listening",
         reading({{S::displayTick, 120}}),
         send,
         {{Sev::stalled,
           "the display link is ticking 120/s and no session is listening - nothing can be sent"}}},
        {"slow display, nobody listening",
         reading({{S::displayTick, 60}, {S::flushDropped, 60}}),
         send,
         {{Sev::stalled,
           "the display link is ticking 60/s and no session is listening - nothing can be sent"},
          {Sev::warning, "the display link is running at 60Hz, not 120Hz"}}},
        {"dropped flushes",
         reading(
             {{S::displayTick, 120}, {S::flushDelivered, 120}, {S::flushDropped, 3}, {S::frameSent, 100}}),
         send,
         {{Sev::warning, "3/s flush ticks found no listener"}}},
        {"wedged send loop",
         reading({{S::displayTick, 120}, {S::flushDelivered, 120}, {S::flushDropped, 3}}),
         send,
         {{Sev::warning, "3/s flush ticks found no listener"},
          {Sev::stalled,
           "flushes are being delivered 120/s and no frame is leaving - the send loop is wedged"}}},
        {"slow display rounds half up",
         reading({{S::displayTick, 179}, {S::flushDelivered, 179}, {S::frameSent, 179}}, 2.0),
         send,
         {{Sev::warning, "the display link is running at 90Hz, not 120Hz"}}},
        {"failed sends", reading({{S::sendFailed, 2}}), send, {{Sev::warning, "2/s sends failed"}}},
        {"failed sends, no window",
         reading({{S::sendFailed, 2}}, 0),
         send,
         {{Sev::warning, "0/s sends failed"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PipelineHealth::complaints(c.reading, c.role, PipelineHealth::expectedDisplayRate),
                  c.expected)
            << c.name;
}

TEST(PipelineHealthTest, ResourceRules) {
    EXPECT_TRUE(PipelineHealth::resourceComplaints({}, std::nullopt, std::nullopt).empty());
    EXPECT_EQ(PipelineHealth::resourceComplaints({10, 3, 0.0254}, std::nullopt, std::nullopt),
              (std::vector<PipelineComplaint>{{Sev::warning, "3 hitches, worst gap 25ms"}}));
    EXPECT_TRUE(PipelineHealth::resourceComplaints({}, 0.9, std::nullopt).empty());
    EXPECT_EQ(PipelineHealth::resourceComplaints({}, 0.905, std::nullopt),
              (std::vector<PipelineComplaint>{{Sev::warning, "using 91% of a core"}}));

    const auto leak = [](int64_t bytes) {
        return PipelineHealth::resourceComplaints({}, std::nullopt, LeakWatch::Growth{0, bytes, 3})[0]
            .message;
    };
    EXPECT_EQ(leak(12'939'427), "memory floor rose 12.3MB with no session change - likely a leak"); // 12.34
    EXPECT_EQ(leak(8'441'037), "memory floor rose 8.1MB with no session change - likely a leak");   // 8.05
    EXPECT_EQ(leak(9 * 1048576), "memory floor rose 9.0MB with no session change - likely a leak");

    const auto all =
        PipelineHealth::resourceComplaints({5, 1, 0.04}, 0.95, LeakWatch::Growth{0, 9 * 1048576, 3});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].message.rfind("memory floor", 0), 0u);
    EXPECT_EQ(all[1].message, "1 hitches, worst gap 40ms");
    EXPECT_EQ(all[2].message, "using 95% of a core");
    EXPECT_EQ(rawValue(Sev::stalled), "stalled");
    EXPECT_EQ(pipelineComplaintSeverityFromRaw("warning"), Sev::warning);
    EXPECT_FALSE(pipelineComplaintSeverityFromRaw("Warning"));
}

} // namespace
} // namespace velto
