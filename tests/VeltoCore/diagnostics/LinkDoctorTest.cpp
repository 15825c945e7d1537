#include "VeltoCore/diagnostics/LinkDoctor.h"

#include "VeltoCore/diagnostics/VerdictPresenter.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using V = LinkDoctor::Verdict;

struct DoctorCase {
    const char* name;
    std::vector<LinkDoctor::Sample> samples; // {gap ms, frames/s}
    bool halfCadence;
    V expected;
};

TEST(LinkDoctorTest, VerdictTable) {
    const std::vector<DoctorCase> cases = {
        {"empty", {}, false, LinkDoctor::GatheringEvidence{}},
        {"two stalls", {{400, 60}, {400, 60}}, false, LinkDoctor::GatheringEvidence{}},
        {"stalls while moving",
         {{180, 60}, {10, 60}, {400, 60}, {20, 60}, {220, 60}},
         false,
         LinkDoctor::RadioStalling{400}},
        {"exactly 150 is a stall", {{150, 60}, {150, 60}, {150, 60}}, false, LinkDoctor::RadioStalling{150}},
        {"149 is not", {{149, 60}, {149, 60}, {149, 60}}, false, LinkDoctor::PhoneCappedAtSixty{}},
        {"stalls while idle", {{200, 45}, {200, 45}, {200, 44}}, false, LinkDoctor::Healthy{}},
        {"capped at sixty",
         {{10, 58}, {10, 59}, {10, 60}, {10, 61}, {10, 62}},
         false,
         LinkDoctor::PhoneCappedAtSixty{}},
        {"one at 120", {{10, 58}, {10, 59}, {10, 120}, {10, 61}, {10, 62}}, false, LinkDoctor::Healthy{}},
        {"band edges inclusive", {{10, 75}, {10, 45}, {10, 60}}, false, LinkDoctor::PhoneCappedAtSixty{}},
        {"idle second", {{10, 60}, {10, 0}, {10, 60}}, false, LinkDoctor::Healthy{}},
        {"one stall in a capped window", {{10, 60}, {160, 60}, {10, 60}}, false, LinkDoctor::Healthy{}},
        {"half pace at 30",
         {{10, 30}, {10, 30}, {10, 30}, {10, 30}, {10, 30}},
         true,
         LinkDoctor::PhoneCappedAtThirty{}},
        {"half pace at 60", {{10, 60}, {10, 60}, {10, 60}, {10, 60}, {10, 60}}, true, LinkDoctor::Healthy{}},
        {"half pace stalls", {{300, 30}, {300, 30}, {300, 22}}, true, LinkDoctor::RadioStalling{300}},
    };
    for (const auto& c : cases) {
        LinkDoctor doctor;
        doctor.expectsHalfCadence = c.halfCadence;
        for (auto s : c.samples)
            doctor.note(s);
        EXPECT_EQ(doctor.verdict(), c.expected) << c.name;
    }
}

TEST(LinkDoctorTest, KeepsTheLastFiveAndResetKeepsCadence) {
    LinkDoctor doctor;
    doctor.note({500, 60}); // pushed out by the sixth
    for (int i = 0; i < 4; ++i)
        doctor.note({10, 60});
    EXPECT_EQ(doctor.verdict(), V(LinkDoctor::Healthy{}));
    doctor.note({10, 60});
    EXPECT_EQ(doctor.window().size(), 5u);
    EXPECT_EQ(doctor.verdict(), V(LinkDoctor::PhoneCappedAtSixty{}));
    doctor.expectsHalfCadence = true;
    EXPECT_EQ(doctor.verdict(), V(LinkDoctor::Healthy{})); // new bands apply to the samples held
    doctor.reset();
    EXPECT_TRUE(doctor.expectsHalfCadence);
    EXPECT_EQ(doctor.verdict(), V(LinkDoctor::GatheringEvidence{}));
}

TEST(LinkDoctorTest, SummariesAndDegradation) {
    EXPECT_EQ(LinkDoctor::summary(LinkDoctor::RadioStalling{400}), "radio stalling - pauses up to 400ms");
    EXPECT_EQ(LinkDoctor::summary(LinkDoctor::GatheringEvidence{}), "gathering evidence");
    EXPECT_EQ(LinkDoctor::summary(LinkDoctor::Healthy{}), "healthy");
    EXPECT_EQ(LinkDoctor::summary(LinkDoctor::PhoneCappedAtSixty{}),
              "phone sending at 60Hz - Low Power Mode");
    EXPECT_EQ(LinkDoctor::summary(LinkDoctor::PhoneCappedAtThirty{}),
              "phone sending at 30Hz - Low Power Mode under half-pace");
    EXPECT_NE(V(LinkDoctor::RadioStalling{400}), V(LinkDoctor::RadioStalling{401}));
    EXPECT_TRUE(LinkDoctor::isDegraded(LinkDoctor::RadioStalling{1}));
    EXPECT_TRUE(LinkDoctor::isDegraded(LinkDoctor::PhoneCappedAtThirty{}));
    EXPECT_FALSE(LinkDoctor::isDegraded(LinkDoctor::Healthy{}));
    EXPECT_FALSE(LinkDoctor::isDegraded(LinkDoctor::GatheringEvidence{}));
}

TEST(VerdictPresenterTest, HoldsDegradedVerdictForThirtySeconds) {
    VerdictPresenter p;
    EXPECT_EQ(p.present(LinkDoctor::GatheringEvidence{}, 1), V(LinkDoctor::GatheringEvidence{}));
    EXPECT_EQ(p.present(LinkDoctor::Healthy{}, 2), V(LinkDoctor::Healthy{}));

    EXPECT_EQ(p.present(LinkDoctor::PhoneCappedAtSixty{}, 10), V(LinkDoctor::PhoneCappedAtSixty{}));
    EXPECT_EQ(p.present(LinkDoctor::Healthy{}, 39.9), V(LinkDoctor::PhoneCappedAtSixty{}));
    EXPECT_EQ(p.present(LinkDoctor::Healthy{}, 40), V(LinkDoctor::Healthy{}));
    EXPECT_FALSE(p.heldDegraded);
    EXPECT_EQ(p.lastDegradedSeconds, 10);

    p.present(LinkDoctor::PhoneCappedAtSixty{}, 10);
    EXPECT_EQ(p.present(LinkDoctor::RadioStalling{300}, 20), V(LinkDoctor::RadioStalling{300}));
    EXPECT_EQ(p.present(LinkDoctor::Healthy{}, 49.9), V(LinkDoctor::RadioStalling{300}));
    EXPECT_EQ(p.present(LinkDoctor::Healthy{}, 50), V(LinkDoctor::Healthy{}));
    p.present(LinkDoctor::PhoneCappedAtSixty{}, 60);
    p.reset();
    EXPECT_EQ(p, VerdictPresenter{});
}

} // namespace
} // namespace velto
