// The phone-facing settings' table: what each setting stores and reads back, and what its push sends.

#include "VeltoMacKit/hub/PhoneSettings.h"

#include "tests/support/InMemoryUserDefaults.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <set>

namespace velto {
namespace {

struct Send {
    Payload payload;
    std::optional<std::string> success;
    std::string failurePrefix;
    bool operator==(const Send&) const = default;
};

struct FakeHub final : PhoneSettings::Context {
    std::shared_ptr<void> owner() override { return anchor; }
    void notify(HubProperty property) override { notices.push_back(property); }
    void log(std::string_view) override {}
    asio::awaitable<void> sendOnLiveLink(Payload payload, std::optional<std::string> success,
                                         std::string_view failurePrefix) override {
        sends.push_back({std::move(payload), std::move(success), std::string(failurePrefix)});
        co_return;
    }

    std::shared_ptr<int> anchor = std::make_shared<int>();
    std::vector<HubProperty> notices;
    std::vector<Send> sends;
};

struct SettingsRig {
    PhoneSettings make() { return PhoneSettings(hub, HubTasks(io.get_executor(), kTaskLogger), defaults); }

    asio::io_context io;
    FakeHub hub;
    std::shared_ptr<test::InMemoryUserDefaults> defaults = std::make_shared<test::InMemoryUserDefaults>();
};

TEST(PhoneSettingsTest, EveryKeyIsUsedOnceAndEverySettingReadsBackWhatItStores) {
    SettingsRig rig;
    auto settings = rig.make();
    auto tuning = settings.values().gestureTuning;
    tuning.dragWindowSeconds = 0.5f;
    auto appearance = DeckAppearanceMessage::shipped();
    appearance.pressBurst = true;
    const auto& t = PhoneSettings::table();
    EXPECT_TRUE(settings.assign(std::get<0>(t), LinkPreference::wifiDirect));
    EXPECT_TRUE(settings.assign(std::get<1>(t), tuning));
    EXPECT_TRUE(settings.assign(std::get<2>(t), appearance));
    EXPECT_TRUE(settings.assign(std::get<3>(t), TrackpadTheme::ember));
    EXPECT_TRUE(settings.assign(std::get<4>(t), true));
    EXPECT_TRUE(settings.assign(std::get<5>(t), false));
    EXPECT_TRUE(settings.assign(std::get<6>(t), UserDefaults::Value{{"source", "custom"}}));
    EXPECT_TRUE(settings.assign(std::get<7>(t), UserDefaults::Value{{"position", "leftEdge"}}));
    EXPECT_TRUE(settings.assign(std::get<8>(t), UserDefaults::Value{{"pins", nullptr}}));
    // An empty column is stored too, and stays empty.
    EXPECT_TRUE(settings.assign(std::get<9>(t), std::optional<SliderSetMessage::Kind>()));
    EXPECT_TRUE(settings.assign(std::get<10>(t), std::optional(SliderSetMessage::Kind::micGain)));
    EXPECT_TRUE(settings.assign(std::get<11>(t), true));
    EXPECT_TRUE(settings.assign(std::get<12>(t), 0.12));
    // An equal value is no change.
    EXPECT_FALSE(settings.assign(std::get<12>(t), 0.12));

    std::set<std::string_view> keys;
    std::apply(
        [&](const auto&... setting) {
            (settings.save(setting), ...);
            (keys.insert(setting.key), ...);
        },
        t);
    EXPECT_EQ(keys.size(), std::tuple_size_v<PhoneSettings::Table>);

    const auto stored = settings.values();
    const auto reread = rig.make().values();
    EXPECT_EQ(reread.linkPreference, LinkPreference::wifiDirect);
    EXPECT_EQ(reread.gestureTuning, tuning);
    EXPECT_EQ(reread.deckAppearance, appearance);
    EXPECT_EQ(reread.trackpadLook, TrackpadTheme::ember);
    EXPECT_TRUE(reread.displayPaceHalved);
    EXPECT_FALSE(reread.stripTileEnabled);
    EXPECT_EQ(reread.deckLayout, stored.deckLayout);
    EXPECT_EQ(reread.railLayout, stored.railLayout);
    EXPECT_EQ(reread.deckGestures, stored.deckGestures);
    EXPECT_EQ(reread.sliderChoice, SliderChoice(std::nullopt, SliderSetMessage::Kind::micGain));
    EXPECT_TRUE(reread.dropoutCoverEnabled);
    EXPECT_EQ(reread.dropoutCoverHorizonSeconds, 0.12);
}

TEST(PhoneSettingsTest, ANewSessionGetsEachPushedSettingAsItsMessageWithItsLines) {
    SettingsRig rig;
    rig.defaults->set("com.velto.mac.trackpadLook", "ember");
    rig.defaults->set("com.velto.mac.displayPace.halved", true);
    auto settings = rig.make();
    settings.pushAll();
    rig.io.run();

    const std::vector<Send> expected{
        {LinkPreferenceMessage{LinkPreference::automatic},
         "told the phone to use Automatic (cable \u2192 Wi-Fi Direct \u2192 Wi-Fi)",
         "could not send the path preference: "},
        {settings.values().gestureTuning, "pushed gesture tuning to the phone",
         "could not send gesture tuning: "},
        {DeckAppearanceMessage::shipped(), "pushed deck appearance to the phone",
         "could not send deck appearance: "},
        {TrackpadLookMessage{"ember"}, "pushed the Ember trackpad look to the phone",
         "could not send the trackpad look: "},
        {DisplayPaceMessage{true}, "pushed the 60Hz pace to the phone", "could not send the pace: "},
        {StripTileMessage{true}, "pushed the strip tile on to the phone",
         "could not send the strip-tile choice: "},
    };
    EXPECT_EQ(rig.hub.sends, expected);
}

TEST(PhoneSettingsTest, APushSendsTheValueAsItIsWhenItRuns) {
    SettingsRig rig;
    auto settings = rig.make();
    const auto& look = std::get<3>(PhoneSettings::table());
    settings.push(look);
    settings.assign(look, TrackpadTheme::midnight);
    rig.io.run();
    ASSERT_EQ(rig.hub.sends.size(), 1u);
    EXPECT_EQ(rig.hub.sends[0].payload, Payload(TrackpadLookMessage{"midnight"}));
    EXPECT_EQ(rig.hub.notices, std::vector<HubProperty>{HubProperty::trackpadLook});
}

} // namespace
} // namespace velto
