#include "VeltoCore/wire/LinkRoute.h"

#include "VeltoCore/wire/LinkMedium.h"
#include "VeltoCore/wire/LinkPreference.h"
#include "VeltoCore/wire/MessageJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velto {
namespace {

using Leg = LinkRoute::Leg;

TEST(LinkVocabularyTest, RawAndWireValues) {
    EXPECT_EQ(linkMediumFromRaw(6), LinkMedium::bluetooth);
    EXPECT_EQ(linkMediumFromRaw(7), std::nullopt);
    EXPECT_EQ(wireValue(LinkMedium::loopback), 5);
    EXPECT_EQ(linkPreferenceFromRaw(4), LinkPreference::bluetooth);
    EXPECT_EQ(linkPreferenceFromRaw(5), std::nullopt);
    EXPECT_EQ(linkAttemptFromRaw("wifiDirect"), LinkAttempt::wifiDirect);
    EXPECT_EQ(linkAttemptFromRaw("Wired"), std::nullopt);
    EXPECT_EQ(linkAttemptFromRaw(""), std::nullopt);
    EXPECT_EQ(linkAttemptFromWire(0), std::nullopt);
    EXPECT_EQ(linkAttemptFromWire(1), LinkAttempt::wired);
    EXPECT_EQ(linkAttemptFromWire(4), LinkAttempt::bluetooth);
    EXPECT_EQ(linkAttemptFromWire(5), std::nullopt);
    for (auto a : kAllLinkAttempts) {
        EXPECT_EQ(linkAttemptFromWire(wireValue(a)), a);
        EXPECT_EQ(linkAttemptFromRaw(rawValue(a)), a);
    }
}

TEST(LinkVocabularyTest, DisplayTexts) {
    const std::string_view media[] = {"Unknown",        "Wi-Fi",    "Peer-to-peer Wi-Fi (AWDL)",
                                      "Wired Ethernet", "Cellular", "Loopback (same machine)",
                                      "Bluetooth"};
    for (size_t i = 0; i < kAllLinkMedia.size(); ++i)
        EXPECT_EQ(displayName(kAllLinkMedia[i]), media[i]);

    const std::string_view preferences[] = {"Automatic (cable \xE2\x86\x92 Wi-Fi)", "Cable only",
                                            "Wi-Fi Direct only", "Wi-Fi only", "Bluetooth (beta)"};
    for (size_t i = 0; i < kAllLinkPreferences.size(); ++i)
        EXPECT_EQ(displayName(kAllLinkPreferences[i]), preferences[i]);
    EXPECT_EQ(displayName(LinkPreference::automatic).size(), 27u);

    const std::string_view attempts[] = {"cable", "Wi-Fi Direct", "Wi-Fi", "Bluetooth"};
    for (size_t i = 0; i < kAllLinkAttempts.size(); ++i)
        EXPECT_EQ(displayName(kAllLinkAttempts[i]), attempts[i]);

    const std::string_view legs[] = {"Cable",    "Wi-Fi",     "Wi-Fi Direct", "Ethernet",
                                     "Cellular", "Bluetooth", "Loopback",     "Unknown"};
    for (size_t i = 0; i < kAllLinkRouteLegs.size(); ++i)
        EXPECT_EQ(displayName(kAllLinkRouteLegs[i]), legs[i]);
}

TEST(LinkVocabularyTest, PreferencesAndAttempts) {
    EXPECT_EQ(
        std::vector(attempts(LinkPreference::automatic).begin(), attempts(LinkPreference::automatic).end()),
        (std::vector{LinkAttempt::wired, LinkAttempt::wifiDirect, LinkAttempt::wifi}));
    for (size_t i = 1; i < kAllLinkPreferences.size(); ++i) {
        const auto p = kAllLinkPreferences[i];
        ASSERT_EQ(attempts(p).size(), 1u);
        EXPECT_EQ(attempts(p)[0], kAllLinkAttempts[i - 1]);
        EXPECT_FALSE(toleratesOtherPaths(p));
        for (auto a : kAllLinkAttempts)
            EXPECT_EQ(isSatisfied(p, a), a == kAllLinkAttempts[i - 1]);
    }
    EXPECT_TRUE(toleratesOtherPaths(LinkPreference::automatic));
    EXPECT_TRUE(isSatisfied(LinkPreference::automatic, LinkAttempt::bluetooth));

    EXPECT_EQ(timeout(LinkAttempt::wired), std::chrono::seconds(3));
    EXPECT_EQ(timeout(LinkAttempt::wifiDirect), std::chrono::seconds(6));
    EXPECT_EQ(timeout(LinkAttempt::wifi), std::chrono::seconds(6));
    EXPECT_EQ(timeout(LinkAttempt::bluetooth), std::chrono::seconds(10));
}

TEST(LinkVocabularyTest, PreferenceJsonIsTheRawValue) {
    EXPECT_EQ(nlohmann::json(LinkPreference::wifi).dump(), "3");
    EXPECT_EQ(nlohmann::ordered_json(LinkPreference::bluetooth).dump(), "4");
    EXPECT_EQ(nlohmann::json::parse("2").get<LinkPreference>(), LinkPreference::wifiDirect);
    EXPECT_EQ(nlohmann::ordered_json::parse("0").get<LinkPreference>(), LinkPreference::automatic);
    for (const char* bad : {"5", "-1", "256", "2.5"})
        EXPECT_THROW(nlohmann::json::parse(bad).get<LinkPreference>(), RecordJsonError) << bad;
    for (const char* bad : {"\"wifi\"", "null", "[1]"})
        EXPECT_THROW(nlohmann::ordered_json::parse(bad).get<LinkPreference>(), RecordJsonError) << bad;
}

struct DeriveCase {
    std::optional<LinkAttempt> attempt;
    std::optional<LinkMedium> phoneMedium;
    LinkMedium macMedium;
    bool direct;
    LinkRoute route;
    std::string headline;
};

TEST(LinkRouteTest, DeriveAndHeadline) {
    using A = LinkAttempt;
    using M = LinkMedium;
    const DeriveCase cases[] = {
        {std::nullopt, std::nullopt, M::unknown, false, {Leg::unknown, Leg::unknown}, "Unknown"},
        {A::wired, std::nullopt, M::wiredEthernet, true, {Leg::cable, Leg::cable}, "Cable"},
        {A::wired, M::wiredEthernet, M::unknown, true, {Leg::cable, Leg::cable}, "Cable"},
        {A::wired,
         std::nullopt,
         M::wiredEthernet,
         false,
         {Leg::unknown, Leg::ethernet},
         "This computer on Ethernet"},
        {A::wired,
         M::wifi,
         M::wiredEthernet,
         true,
         {Leg::wifi, Leg::ethernet},
         "Wi-Fi, this computer on Ethernet"},
        {A::wired, M::cellular, M::unknown, true, {Leg::cellular, Leg::unknown}, "iPhone on Cellular"},
        {A::wifi, M::loopback, M::peerToPeerWiFi, false, {Leg::wifiDirect, Leg::wifiDirect}, "Wi-Fi Direct"},
        {A::wifi, M::wifi, M::loopback, false, {Leg::loopback, Leg::loopback}, "Loopback"},
        {A::bluetooth, M::peerToPeerWiFi, M::loopback, true, {Leg::bluetooth, Leg::bluetooth}, "Bluetooth"},
        {A::wifi, M::wifi, M::bluetooth, false, {Leg::bluetooth, Leg::bluetooth}, "Bluetooth"},
        {std::nullopt, M::bluetooth, M::wifi, false, {Leg::bluetooth, Leg::bluetooth}, "Bluetooth"},
        {std::nullopt, M::cellular, M::unknown, false, {Leg::cellular, Leg::unknown}, "iPhone on Cellular"},
        {A::wifi, M::wifi, M::wifi, true, {Leg::wifi, Leg::wifi}, "Wi-Fi"},
    };
    for (const auto& c : cases) {
        const auto route = LinkRoute::derive(c.attempt, c.phoneMedium, c.macMedium, c.direct);
        EXPECT_EQ(route, c.route) << c.headline;
        EXPECT_EQ(route.headline(), c.headline);
    }
    EXPECT_EQ((LinkRoute{Leg::cable, Leg::ethernet}).headline(), "Unknown");
    EXPECT_EQ((LinkRoute{Leg::unknown, Leg::cable}).headline(), "Unknown");
}

TEST(LinkRouteTest, Properties) {
    EXPECT_TRUE(LinkRoute::unknown().isPartial());
    const LinkRoute cable{Leg::cable, Leg::cable};
    EXPECT_TRUE(cable.claimsDirectCable());
    EXPECT_FALSE(cable.isWireless());
    EXPECT_FALSE(cable.isPartial());
    const LinkRoute mixed{Leg::ethernet, Leg::wifi};
    EXPECT_TRUE(mixed.isWireless());
    EXPECT_TRUE(mixed.macRadioIsInThePath());
    EXPECT_FALSE((LinkRoute{Leg::wifi, Leg::ethernet}).macRadioIsInThePath());
    EXPECT_TRUE((LinkRoute{Leg::ethernet, Leg::wifiDirect}).macRadioIsInThePath());
    for (auto leg : kAllLinkRouteLegs) {
        const bool wireless =
            leg == Leg::wifi || leg == Leg::wifiDirect || leg == Leg::cellular || leg == Leg::bluetooth;
        EXPECT_EQ(isWireless(leg), wireless) << displayName(leg);
    }
}

} // namespace
} // namespace velto
