/*
 * Checks the exact advice text for each link verdict, and the caching of the Wi-Fi channel that
 * some of that text quotes. A scoped fake radio stands in for the real one: a test sets its
 * channel, moves its clock by hand and counts how often it was queried. The advice tests build a
 * route, ask for the text and then check the count, so a needless reading of the channel fails as
 * surely as a wrong word. The cache tests drive the same reading directly with different maximum
 * ages.
 */
#include "VeltoMacKit/VerdictAdvice.h"

#include "VeltoMacKit/MacRadio.h"
#include "tests/support/FakeWifiChannelProbe.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Leg = LinkRoute::Leg;
using namespace std::chrono_literals;

// These pieces are joined end to end, so each brings its own leading space or full stop. The
// opening has none at its end: a bare case adds "." and the others go on with a clause or a
// remedy. Its 400ms matches the RadioStalling{400} passed in the test.
const std::string opening = "All traffic pauses up to 400ms at a time";
const std::string leaving = " - a radio keeps leaving the link's channel";
const std::string interrupting = " - a radio keeps interrupting the link";
const std::string cableRemedy = ". A cable, or both devices on the same Wi-Fi, avoids this.";
const std::string shareRemedy =
    ". The devices already share this network - AirDrop and Handoff are what keep the "
    "peer-to-peer radio busy. Turning those off, a router channel near 44, or the cable "
    "stops the pauses.";
const std::string onlyRadioRemedy =
    ". The iPhone's Wi-Fi is the only radio in this link. AirDrop and Handoff on the "
    "iPhone keep its peer-to-peer radio busy; turning those off, or the cable, stops "
    "the pauses.";
// Ends without a full stop because the remedy that follows starts with one; beside(36) +
// shareRemedy reads "...background Wi-Fi scan. The devices already share...".
std::string beside(int c) {
    return ". This computer's Wi-Fi (channel " + std::to_string(c) +
           ") sits beside peer-to-peer's 44, so this is likely the phone's radio or a background Wi-Fi scan";
}
std::string farFrom(int c) {
    return ". This computer's Wi-Fi is on channel " + std::to_string(c) +
           ", far from peer-to-peer's 44, so every peer-to-peer slice is an expensive retune";
}

// The legs are in the order phone, then computer, and the order matters: wifi with ethernet gets
// the only-radio remedy, ethernet with wifi the cable remedy. An empty channel means the probe has
// none to report.
struct AdviceCase {
    Leg phone, mac;
    std::optional<int64_t> channel;
    std::string expected;
};

TEST(VerdictAdviceTest, RadioStallingSentences) {
    // Wired, loopback and half-unknown routes get the opening alone. The channel rows pin both
    // edges of the near band: 36 and 48 still count as beside 44, while 35 and 49 are far. With no
    // channel the clause about it drops out but the remedy stays.
    const std::vector<AdviceCase> cases = {
        {Leg::cable, Leg::ethernet, 44, opening + "."},
        {Leg::loopback, Leg::loopback, 44, opening + "."},
        {Leg::ethernet, Leg::ethernet, 44, opening + "."},
        {Leg::cable, Leg::cable, 44, opening + "."},
        {Leg::unknown, Leg::wifi, 44, opening + "."},
        {Leg::wifi, Leg::unknown, 44, opening + "."},
        {Leg::bluetooth, Leg::bluetooth, 44, opening + interrupting + cableRemedy},
        {Leg::wifi, Leg::ethernet, 44, opening + interrupting + onlyRadioRemedy},
        {Leg::wifi, Leg::wifi, 44, opening + leaving + beside(44) + shareRemedy},
        {Leg::wifi, Leg::wifi, 36, opening + leaving + beside(36) + shareRemedy},
        {Leg::wifi, Leg::wifi, 48, opening + leaving + beside(48) + shareRemedy},
        {Leg::wifi, Leg::wifi, 35, opening + leaving + farFrom(35) + shareRemedy},
        {Leg::wifi, Leg::wifi, 49, opening + leaving + farFrom(49) + shareRemedy},
        {Leg::wifi, Leg::wifi, std::nullopt, opening + leaving + shareRemedy},
        {Leg::cellular, Leg::wifi, 6, opening + leaving + farFrom(6) + cableRemedy},
        {Leg::wifiDirect, Leg::wifiDirect, 149, opening + leaving + farFrom(149) + cableRemedy},
        {Leg::ethernet, Leg::wifi, 44, opening + leaving + beside(44) + cableRemedy},
    };
    for (const auto& c : cases) {
        // A new radio for each case starts the query count at zero, and the exact counts below
        // also need no reading to carry over from the case before.
        test::ScopedFakeRadio radio;
        radio.probe->setChannel(c.channel);
        const LinkRoute route{c.phone, c.mac};
        EXPECT_EQ(VerdictAdvice::text(LinkDoctor::RadioStalling{400}, route), c.expected)
            << displayName(c.phone) << " / " << displayName(c.mac);
        // The channel is read only when the desktop's radio is in a complete wireless route.
        const bool asks = route.isWireless() && !route.isPartial() && route.macRadioIsInThePath();
        // Asking depends on the route, not on the answer: the Wi-Fi row without a channel still
        // costs one query.
        EXPECT_EQ(radio.probe->queries.load(), asks ? 1 : 0)
            << displayName(c.phone) << " / " << displayName(c.mac);
    }
}

TEST(VerdictAdviceTest, OtherVerdicts) {
    test::ScopedFakeRadio radio;
    const LinkRoute route{Leg::wifi, Leg::wifi};
    EXPECT_EQ(VerdictAdvice::text(LinkDoctor::GatheringEvidence{}, route), std::nullopt);
    EXPECT_EQ(VerdictAdvice::text(LinkDoctor::Healthy{}, route), std::nullopt);
    EXPECT_EQ(
        VerdictAdvice::text(LinkDoctor::PhoneCappedAtSixty{}, route),
        "The phone is sending at 60Hz - Low Power Mode caps its display. Turning it off (or charging the "
        "phone) restores 120Hz.");
    EXPECT_EQ(VerdictAdvice::text(LinkDoctor::PhoneCappedAtThirty{}, route),
              "The phone is sending at 30Hz - Low Power Mode is halving the half-pace rate again. Turning it "
              "off (or "
              "charging the phone) restores 60Hz.");
    // This route would cost a query for a stalling radio, so zero shows that these four verdicts
    // never look at the channel.
    EXPECT_EQ(radio.probe->queries.load(), 0);
}

TEST(MacRadioTest, CacheServesEachMaximumAge) {
    test::ScopedFakeRadio radio;
    radio.probe->setChannel(44);
    EXPECT_EQ(MacRadio::wifiChannel(5s), 44);
    // Changing the probe does not touch the stored reading, so a later 44 must come from the cache
    // and a 6 from a new query.
    radio.probe->setChannel(6);
    radio.time.advance(4900ms);
    EXPECT_EQ(MacRadio::wifiChannel(5s), 44);   // 4.9 s old: reused
    EXPECT_EQ(MacRadio::wifiChannel(900ms), 6); // too old for the sampler: re-read
    radio.time.advance(900ms);
    EXPECT_EQ(MacRadio::wifiChannel(900ms), 6); // exactly the maximum is stale: re-read
    // The last two readings both give 6, so only this count tells a new query from a reused one:
    // one for 44, then two for 6.
    EXPECT_EQ(radio.probe->queries.load(), 3);
    radio.probe->setChannel(std::nullopt);
    radio.time.advance(1s);
    EXPECT_EQ(MacRadio::wifiChannel(900ms), std::nullopt);
    radio.probe->setChannel(11);
    // No time has passed since the empty reading; a new query would have returned 11.
    EXPECT_EQ(MacRadio::wifiChannel(900ms), std::nullopt); // an absent reading is cached too
    EXPECT_EQ(radio.probe->queries.load(), 4);
}

TEST(MacRadioTest, NoProbeMeansNoChannel) {
    // With a maximum age of zero even a reading taken this instant is stale, so no channel left in
    // the cache could answer in place of the absent probe.
    MacRadio::install(nullptr);
    EXPECT_EQ(MacRadio::wifiChannel(0ns), std::nullopt);
}

} // namespace
} // namespace velto
