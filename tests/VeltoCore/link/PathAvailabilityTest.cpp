#include "VeltoCore/link/PathAvailability.h"

#include "VeltoCore/link/AdvertisementHealth.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Kind = PathAvailability::Kind;

TEST(PathAvailabilityTest, FreshValueTriesEverything) {
    const PathAvailability p(3);
    for (auto a : kAllLinkAttempts)
        EXPECT_TRUE(p.canAttempt(a, 1e9));
    for (auto k : PathAvailability::allKinds)
        EXPECT_EQ(p.reading(k), std::nullopt);
}

TEST(PathAvailabilityTest, UnchangedReportsKeepTheirTime) {
    PathAvailability p(3);
    p.record(false, Kind::wifi, 10);
    p.record(false, Kind::wifi, 20);
    EXPECT_EQ(p.reading(Kind::wifi), (PathAvailability::Reading{false, 10}));
    EXPECT_TRUE(p.canAttempt(LinkAttempt::wifi, 12.9));
    EXPECT_FALSE(p.canAttempt(LinkAttempt::wifi, 13.0));
    p.record(true, Kind::wifi, 21);
    EXPECT_EQ(p.reading(Kind::wifi), (PathAvailability::Reading{true, 21}));
    EXPECT_TRUE(p.canAttempt(LinkAttempt::wifi, 100));
}

TEST(PathAvailabilityTest, WiredLooksAtWiredAndOther) {
    PathAvailability p(2);
    p.record(false, Kind::wired, 5);
    p.record(true, Kind::other, 6);
    EXPECT_TRUE(p.canAttempt(LinkAttempt::wired, 1000));

    PathAvailability q(2);
    q.record(false, Kind::wired, 5);
    q.record(false, Kind::other, 9);
    EXPECT_TRUE(q.canAttempt(LinkAttempt::wired, 10.5));
    EXPECT_FALSE(q.canAttempt(LinkAttempt::wired, 11));
    // Other kinds do not hold back a Wi-Fi dial, and nothing holds back peer-to-peer or Bluetooth.
    EXPECT_TRUE(q.canAttempt(LinkAttempt::wifi, 1000));
    q.record(false, Kind::wifi, 0);
    EXPECT_TRUE(q.canAttempt(LinkAttempt::wifiDirect, 1000));
    EXPECT_TRUE(q.canAttempt(LinkAttempt::bluetooth, 1000));
    EXPECT_NE(p, q);
}

TEST(AdvertisementHealthTest, Classification) {
    using std::chrono::seconds;
    struct Case {
        bool should, registered;
        Duration elapsed;
        AdvertisementHealth expected;
    };
    const Case cases[] = {
        {false, true, seconds(100), AdvertisementHealth::waiting},
        {false, false, seconds(100), AdvertisementHealth::waiting},
        {true, true, seconds(100), AdvertisementHealth::registered},
        {true, false, seconds(4), AdvertisementHealth::waiting},
        {true, false, seconds(5), AdvertisementHealth::blocked},
    };
    for (const auto& c : cases)
        EXPECT_EQ(advertisementHealth(c.should, c.registered, c.elapsed, seconds(5)), c.expected)
            << c.should << c.registered << c.elapsed.count();
}

} // namespace
} // namespace velto
