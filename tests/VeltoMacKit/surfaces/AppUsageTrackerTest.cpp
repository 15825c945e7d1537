#include "VeltoMacKit/surfaces/AppUsageTracker.h"

#include "tests/support/InMemoryUserDefaults.h"

#include <cmath>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Time = AppUsageTracker::Time;
using Strings = std::vector<std::string>;
constexpr const char* kKey = "com.velto.mac.rail.usage";
constexpr const char* kOwn = "com.velto.mac";

const Time kStart = Time(std::chrono::seconds(1'700'000'000));

Time day(double d) {
    return kStart + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(d * 86400));
}

class AppUsageTrackerTest : public ::testing::Test {
protected:
    std::shared_ptr<test::InMemoryUserDefaults> defaults = std::make_shared<test::InMemoryUserDefaults>();
    AppUsageTracker tracker{defaults, kKey, kOwn};

    double weight(const std::string& id, Time now) const {
        for (const auto& s : tracker.scores(now))
            if (s.bundleID == id) return s.weight;
        return 0;
    }
    // `count` activations at day 0: the app weighs `count` then.
    void use(const std::string& id, int count) {
        for (int i = 0; i < count; ++i)
            tracker.record(id, day(0));
    }
};

TEST_F(AppUsageTrackerTest, WeightsGrowAndFade) {
    tracker.record("org.example.A", day(0));
    EXPECT_DOUBLE_EQ(weight("org.example.A", day(0)), 1.0);
    tracker.record("org.example.A", day(1));
    EXPECT_NEAR(weight("org.example.A", day(1)), 1.9, 1e-12);
    tracker.record("org.example.B", day(1));
    tracker.record("org.example.B", day(1));
    EXPECT_DOUBLE_EQ(weight("org.example.B", day(1)), 2.0);
    // Half a day fades smoothly.
    EXPECT_NEAR(weight("org.example.B", day(1.5)), 2.0 * std::sqrt(0.9), 1e-12);
}

TEST_F(AppUsageTrackerTest, AnAppUsedOnceIsForgottenDuringItsTwentyNinthDay) {
    tracker.record("org.example.Once", day(0));
    EXPECT_NEAR(weight("org.example.Once", day(28)), std::pow(0.9, 28), 1e-12);
    EXPECT_EQ(weight("org.example.Once", day(29)), 0);
    EXPECT_EQ(tracker.scores(day(29)).size(), 0u);
    // Still stored until the next recorded activation prunes it.
    EXPECT_TRUE(defaults->value(kKey)->at("weights").contains("org.example.Once"));
    tracker.record("org.example.Other", day(29));
    EXPECT_FALSE(defaults->value(kKey)->at("weights").contains("org.example.Once"));
}

TEST_F(AppUsageTrackerTest, AClockSetBackGivesNoDecay) {
    tracker.record("org.example.A", day(10));
    EXPECT_DOUBLE_EQ(weight("org.example.A", day(3)), 1.0);
    tracker.record("org.example.A", day(3));
    EXPECT_DOUBLE_EQ(weight("org.example.A", day(3)), 2.0);
}

TEST_F(AppUsageTrackerTest, IgnoredActivationsWriteNothing) {
    RunningApplication accessory = {"org.example.Panel", "Panel",
                                    RunningApplication::ActivationPolicy::accessory};
    RunningApplication background = {
        "org.example.Daemon", {}, RunningApplication::ActivationPolicy::prohibited};
    RunningApplication anonymous = {std::nullopt, "xterm", RunningApplication::ActivationPolicy::regular};
    tracker.record(std::string(kOwn), day(0));
    tracker.record(std::string(), day(0));
    tracker.record(accessory, day(0));
    tracker.record(background, day(0));
    tracker.record(anonymous, day(0));
    EXPECT_EQ(defaults->writes(), 0);
    EXPECT_TRUE(tracker.scores(day(0)).empty());
    tracker.record(RunningApplication{"org.example.Files", {}, RunningApplication::ActivationPolicy::regular},
                   day(0));
    EXPECT_EQ(defaults->writes(), 1);
}

TEST_F(AppUsageTrackerTest, TheFortyFirstAppPushesOutTheLastRanked) {
    // Forty apps of equal weight; the one whose identifier sorts last goes.
    for (int i = 0; i < 40; ++i)
        tracker.record("org.example.App" + std::to_string(i), day(0));
    tracker.record("org.example.New", day(0));
    const auto ranked = tracker.scores(day(0));
    ASSERT_EQ(ranked.size(), 40u);
    EXPECT_EQ(ranked.front().bundleID, "org.example.App0");
    EXPECT_EQ(ranked.back().bundleID, "org.example.App39"); // digits by value: App39 before New
    EXPECT_EQ(weight("org.example.New", day(0)), 0);
}

TEST_F(AppUsageTrackerTest, ANewcomerThatWeighsLeastIsRemovedAgain) {
    for (int i = 0; i < 40; ++i)
        use("org.example.App" + std::to_string(i), 2);
    tracker.record("org.example.AAA", day(0));
    EXPECT_EQ(weight("org.example.AAA", day(0)), 0);
    EXPECT_EQ(tracker.scores(day(0)).size(), 40u);
}

TEST_F(AppUsageTrackerTest, MostUsed) {
    // Weights at day 0: A 12, B 11, C 10, D 9, E 8, F 7; E does not lead F by more than 15 %, A does.
    use("org.example.A", 12);
    use("org.example.B", 11);
    use("org.example.C", 10);
    use("org.example.D", 9);
    use("org.example.E", 8);
    use("org.example.F", 7);
    struct Case {
        const char* rule;
        Strings shown;
        Strings answer;
    };
    const Case cases[] = {
        {"nothing shown: the heaviest five, A to Z",
         {},
         {"org.example.A", "org.example.B", "org.example.C", "org.example.D", "org.example.E"}},
        {"a shown app stays unless another leads it by more than 15 %",
         {"org.example.A", "org.example.B", "org.example.C", "org.example.D", "org.example.F"},
         {"org.example.A", "org.example.B", "org.example.C", "org.example.D", "org.example.F"}},
        {"the weakest shown app gives way to one that clearly leads it",
         {"org.example.F", "org.example.E", "org.example.D", "org.example.C", "org.example.B"},
         {"org.example.A", "org.example.B", "org.example.C", "org.example.D", "org.example.E"}},
        {"shown apps without a score give their places to the ranking",
         {"org.example.Gone", "org.example.F"},
         {"org.example.A", "org.example.B", "org.example.C", "org.example.D", "org.example.F"}},
        {"an identifier listed twice counts once",
         {"org.example.F", "org.example.F"},
         {"org.example.A", "org.example.B", "org.example.C", "org.example.D", "org.example.F"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tracker.mostUsed(day(0), c.shown), c.answer) << c.rule;
}

TEST_F(AppUsageTrackerTest, AChallengerMustLeadByMoreThanTheMargin) {
    // Stored weights, all last used at the moment asked, so no decay blurs them: the weakest shown app, S2,
    // weighs 2, and 2.3 is exactly 1.15 times that.
    const Strings shown{"org.example.S2", "org.example.S3", "org.example.S4", "org.example.S5",
                        "org.example.S6"};
    for (const auto& [challenger, displaces] : {std::pair{2.3, false}, std::pair{2.31, true}}) {
        auto stored = std::make_shared<test::InMemoryUserDefaults>();
        UserDefaults::Value weights, dates;
        for (int w = 2; w <= 6; ++w)
            weights["org.example.S" + std::to_string(w)] = double(w);
        weights["org.example.Challenger"] = challenger;
        for (const auto& [id, w] : weights.items())
            dates[id] = 0.0;
        stored->set(kKey, {{"weights", weights}, {"dates", dates}});
        const AppUsageTracker loaded(stored, kKey, kOwn);
        const Time reference = Time(AppUsageTracker::referenceDateFromUnixEpoch);
        Strings expected = shown;
        if (displaces)
            expected = {"org.example.Challenger", "org.example.S3", "org.example.S4", "org.example.S5",
                        "org.example.S6"};
        EXPECT_EQ(loaded.mostUsed(reference, shown), expected) << challenger;
    }
}

TEST_F(AppUsageTrackerTest, OnlyTheFirstFortyShownEntriesKeepTheirPlaces) {
    for (const char* id :
         {"org.example.A", "org.example.B", "org.example.C", "org.example.D", "org.example.E"})
        use(id, 5);
    use("org.example.Late", 5);
    Strings shown(40, "org.example.Unknown");
    shown.push_back("org.example.Late");
    EXPECT_EQ(tracker.mostUsed(day(0), shown),
              (Strings{"org.example.A", "org.example.B", "org.example.C", "org.example.D", "org.example.E"}));
    shown.insert(shown.begin(), "org.example.Late");
    EXPECT_EQ(tracker.mostUsed(day(0), shown), (Strings{"org.example.A", "org.example.B", "org.example.C",
                                                        "org.example.D", "org.example.Late"}));
}

TEST_F(AppUsageTrackerTest, StoredFormAndLoading) {
    tracker.record("org.example.A", kStart);
    const auto stored = defaults->value(kKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("weights").at("org.example.A"), 1.0);
    EXPECT_DOUBLE_EQ(stored->at("dates").at("org.example.A").get<double>(), 1'700'000'000.0 - 978'307'200.0);
    EXPECT_EQ(stored->begin().key(), "weights");

    struct Case {
        const char* json;
        Strings loaded;
    };
    const Case cases[] = {
        {R"({"weights":{"a":2,"b":3},"dates":{"a":721692800,"c":721692800}})", {"a"}},
        {R"({"dates":{"a":721692800},"weights":{"a":2}})", {"a"}},
        {R"({"weights":{"a":2}})", {}},
        {R"({"weights":{"a":2,"b":2},"dates":{"a":721692800,"b":1e300}})", {"a"}},
        {R"({"weights":{"a":"2"},"dates":{"a":721692800}})", {}},
        {R"({"weights":[],"dates":{}})", {}},
        {R"("not an object")", {}},
    };
    for (const auto& c : cases) {
        auto other = std::make_shared<test::InMemoryUserDefaults>();
        other->set(kKey, UserDefaults::Value::parse(c.json));
        AppUsageTracker loaded(other, kKey, kOwn);
        Strings ids;
        for (const auto& s : loaded.scores(Time(std::chrono::seconds(978'307'200 + 721'692'800))))
            ids.push_back(s.bundleID);
        EXPECT_EQ(ids, c.loaded) << c.json;
    }
}

} // namespace
} // namespace velto
