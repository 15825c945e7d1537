// The phone-facing settings: what each setting stores and reads back, how stored values load, what a change
// saves, applies, logs and pushes, and when a dragged setting acts.

#include "VeltoMacKit/hub/PhoneSettings.h"

#include "VeltoCore/wire/MessageJson.h"
#include "tests/support/InMemoryUserDefaults.h"
#include "tests/support/RecordingHubPart.h"
#include "tests/support/VirtualTime.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <set>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Kind = SliderSetMessage::Kind;

// One recorded call of the hub's send, holding owned text so it can be inspected after the call
// ended. The defaulted equality lets a test compare a whole list of sends at once, payload, texts
// and order together.
struct Send {
    Payload payload;
    std::optional<std::string> success;
    std::string failurePrefix;
    bool operator==(const Send&) const = default;
};

// Stands in for the hub that the settings talk to. Pushes to the phone land in sends and the
// parameterless calls land in effects as short words, both in call order, so a test can check how
// often and in what order things happened. The lines, notices and anchor used further down come
// from the base.
struct FakeHub final : test::RecordingHubPart<PhoneSettings::Context> {
    asio::awaitable<void> sendOnLiveLink(Payload payload, std::optional<std::string> success,
                                         std::string_view failurePrefix) override {
        // An asio awaitable starts suspended, so this body runs, and a send is recorded, only once
        // the rig's executor gets to it. Tests therefore have to run the virtual time before
        // looking at sends. The prefix arrives as a view and is copied here, at that later moment,
        // so its text must still be alive then.
        sends.push_back({std::move(payload), std::move(success), std::string(failurePrefix)});
        co_return;
    }
    void applyDisplayPace() override { effects.push_back("pace"); }
    void applyDropoutCover() override { effects.push_back("cover"); }
    void handOverDeckLayout() override { effects.push_back("deck layout"); }
    void handOverDeckGestures() override { effects.push_back("deck gestures"); }
    void handOverRailLayout() override { effects.push_back("rail layout"); }
    void sliderChoiceChanged() override { effects.push_back("sliders"); }

    std::vector<Send> sends;
    std::vector<std::string> effects;
};

// Path and bundle ID both come from the one text: app(1, "firefox") gets the path
// /usr/share/applications/firefox.desktop. Two entries made from the same text therefore differ
// only in their slot.
DeckEntry app(uint8_t slot, const char* bundleID) {
    DeckEntry entry;
    entry.slot = slot;
    entry.path = UnicodeText(std::string("/usr/share/applications/") + bundleID + ".desktop");
    entry.bundleID = UnicodeText(bundleID);
    return entry;
}

// Everything a settings object needs around it. The stored defaults belong to the rig and not to
// the settings, so a second make() reads what an earlier object stored, much like a relaunch.
// Tests change arguments and stored values before they call make().
struct SettingsRig {
    std::unique_ptr<PhoneSettings> make() {
        // The dock callback captures the rig by address and returns a copy of dockApps, and the
        // hub is handed over as the rig's own member. The rig must stay where it is and outlive
        // the settings it made.
        return std::make_unique<PhoneSettings>(
            hub, HubTasks(vt.io.get_executor(), kTaskLogger),
            PhoneSettings::Ports{defaults, clock, arguments, [this] { return dockApps; }});
    }
    // A missing key reads as a null value, which keeps comparisons simple but can't be told from a
    // stored null. Tests that care about absence ask defaults->value directly.
    UserDefaults::Value stored(std::string_view key) const { return defaults->value(key).value_or(nullptr); }

    test::VirtualTime vt;
    // The aliasing constructor with an empty owner gives a pointer that owns nothing and never
    // deletes the clock, which is a member of vt. It stays valid only as long as vt does, hence vt
    // is declared first and destroyed last.
    std::shared_ptr<SleepClock> clock{std::shared_ptr<SleepClock>(), &vt.clock};
    FakeHub hub;
    std::shared_ptr<test::InMemoryUserDefaults> defaults = std::make_shared<test::InMemoryUserDefaults>();
    std::vector<std::string> arguments{"velto-mac"};
    // With nothing usable stored, the deck is built from these two entries, so tests recognise the
    // fallback deck by them or by its size of two.
    std::vector<DeckEntry> dockApps{app(0, "org.gnome.Nautilus"), app(1, "firefox")};
};

TEST(PhoneSettingsTest, AFirstLaunchStartsFromTheDefaultsAndStoresNothing) {
    SettingsRig rig;
    // The settings object is a temporary that is gone at the end of this statement, while the
    // values are a copy. The write count checked at the end thus covers loading and destruction
    // alike.
    const auto values = rig.make()->values();
    EXPECT_EQ(values.gestureTuning, GestureTuningMessage::from(GestureThresholds{}));
    // The comparison above would follow any change to GestureThresholds; this literal pins the
    // hold delay itself.
    EXPECT_EQ(values.gestureTuning.holdDragDelaySeconds, 0.7f);
    EXPECT_EQ(values.deckAppearance, DeckAppearanceMessage::shipped());
    EXPECT_EQ(values.trackpadLook, TrackpadTheme::slate);
    // A custom deck of the dock's apps on one page, not stored.
    EXPECT_EQ(values.deckLayout, DeckLayout(DeckSource::custom, rig.dockApps, 1));
    EXPECT_EQ(values.deckGestures, DeckGestureBindings::empty());
    EXPECT_EQ(values.sliderChoice, SliderChoice(Kind::brightness, Kind::volume));
    EXPECT_EQ(values.linkPreference, LinkPreference::automatic);
    EXPECT_FALSE(values.displayPaceHalved);
    EXPECT_TRUE(values.stripTileEnabled);
    EXPECT_FALSE(values.dropoutCoverEnabled);
    EXPECT_EQ(values.dropoutCoverHorizonSeconds, 0.25);
    EXPECT_EQ(rig.defaults->writes(), 0);
}

// Each row stores one value under one key and says what the setting loads; absent, malformed and
// out-of-range values keep the default.
TEST(PhoneSettingsTest, StoredValuesLoadByTheirSettingsRules) {
    // Starts from a complete, valid tuning and removes one key, so whatever the load does is down
    // to that key alone.
    auto tuningWithout = [](const char* key) {
        UserDefaults::Value json(GestureTuningMessage::from(GestureThresholds{}));
        json.erase(key);
        return json;
    };
    // Same idea with one key replaced, by a value of any JSON type, which is how a text ends up
    // where a number belongs.
    auto tuningWith = [](const char* key, UserDefaults::Value value) {
        UserDefaults::Value json(GestureTuningMessage::from(GestureThresholds{}));
        json[key] = std::move(value);
        return json;
    };
    auto appearanceWith = [](const char* key, UserDefaults::Value value) {
        UserDefaults::Value json(DeckAppearanceMessage::shipped());
        json[key] = std::move(value);
        return json;
    };
    const auto defaultTuning = GestureTuningMessage::from(GestureThresholds{});
    // A predicate and not a full expected value, since each row concerns one setting. The rows
    // that capture by reference use defaultTuning, so the table must not outlive this test body.
    struct Case {
        const char* name;
        const char* key;
        UserDefaults::Value stored;
        std::function<bool(const PhoneSettingValues&)> holds;
    };
    // Unusable values are not all treated alike. A tuning or appearance with one bad field falls
    // back as a whole, and an unknown look or link preference gives the default. The horizon is
    // clamped instead: 0.01 loads as 0.05 and 1.0 as 0.25, while minus infinity gives the longest,
    // 0.25. For the slider columns, 9 on the left and 255 on the right load as an empty column, -1
    // on the left loads as volume, and a text keeps the column's default.
    const std::vector<Case> cases{
        {"tuning without the hold delay", "com.velto.mac.gestureTuning",
         tuningWithout("holdDragDelaySeconds"),
         [&](const auto& v) { return v.gestureTuning == defaultTuning; }},
        {"tuning with another hold delay", "com.velto.mac.gestureTuning",
         tuningWith("holdDragDelaySeconds", 1.5),
         [](const auto& v) { return v.gestureTuning.holdDragDelaySeconds == 1.5f; }},
        {"tuning without the drag window", "com.velto.mac.gestureTuning", tuningWithout("dragWindowSeconds"),
         [&](const auto& v) { return v.gestureTuning == defaultTuning; }},
        {"tuning with a text", "com.velto.mac.gestureTuning", tuningWith("swipeCommitProgress", "half"),
         [&](const auto& v) { return v.gestureTuning == defaultTuning; }},
        {"tuning out of the wire range", "com.velto.mac.gestureTuning", tuningWith("dragWindowSeconds", 9.0),
         [&](const auto& v) { return v.gestureTuning == defaultTuning; }},
        {"appearance without press burst", "com.velto.mac.deckAppearance", appearanceWith("refraction", 3.0),
         [](const auto& v) { return v.deckAppearance.refraction == 3.0f && !v.deckAppearance.pressBurst; }},
        {"appearance out of the wire range", "com.velto.mac.deckAppearance", appearanceWith("bevel", 5.0),
         [](const auto& v) { return v.deckAppearance == DeckAppearanceMessage::shipped(); }},
        {"look ember", "com.velto.mac.trackpadLook", "ember",
         [](const auto& v) { return v.trackpadLook == TrackpadTheme::ember; }},
        {"look with a capital", "com.velto.mac.trackpadLook", "Ember",
         [](const auto& v) { return v.trackpadLook == TrackpadTheme::slate; }},
        {"look not a text", "com.velto.mac.trackpadLook", 3,
         [](const auto& v) { return v.trackpadLook == TrackpadTheme::slate; }},
        {"preference wifi", "com.velto.mac.linkPreference", 3,
         [](const auto& v) { return v.linkPreference == LinkPreference::wifi; }},
        {"preference 7", "com.velto.mac.linkPreference", 7,
         [](const auto& v) { return v.linkPreference == LinkPreference::automatic; }},
        {"preference -1", "com.velto.mac.linkPreference", -1,
         [](const auto& v) { return v.linkPreference == LinkPreference::automatic; }},
        {"left column 2", "com.velto.mac.sliderLeft", 2,
         [](const auto& v) { return v.sliderChoice == SliderChoice(Kind::micGain, Kind::volume); }},
        {"left column 9", "com.velto.mac.sliderLeft", 9,
         [](const auto& v) { return v.sliderChoice == SliderChoice(std::nullopt, Kind::volume); }},
        {"left column -1", "com.velto.mac.sliderLeft", -1,
         [](const auto& v) { return v.sliderChoice == SliderChoice(Kind::volume, Kind::volume); }},
        {"right column 255", "com.velto.mac.sliderRight", 255,
         [](const auto& v) { return v.sliderChoice == SliderChoice(Kind::brightness, std::nullopt); }},
        {"right column a text", "com.velto.mac.sliderRight", "none",
         [](const auto& v) { return v.sliderChoice == SliderChoice(Kind::brightness, Kind::volume); }},
        {"pace halved", "com.velto.mac.displayPace.halved", true,
         [](const auto& v) { return v.displayPaceHalved; }},
        {"strip tile off", "com.velto.mac.stripTile.enabled", false,
         [](const auto& v) { return !v.stripTileEnabled; }},
        {"strip tile a text", "com.velto.mac.stripTile.enabled", "no",
         [](const auto& v) { return v.stripTileEnabled; }},
        {"cover on", "com.velto.mac.dropoutCover.enabled", true,
         [](const auto& v) { return v.dropoutCoverEnabled; }},
        {"horizon 0.01", "com.velto.mac.dropoutCover.horizonSeconds", 0.01,
         [](const auto& v) { return v.dropoutCoverHorizonSeconds == 0.05; }},
        {"horizon 1.0", "com.velto.mac.dropoutCover.horizonSeconds", 1.0,
         [](const auto& v) { return v.dropoutCoverHorizonSeconds == 0.25; }},
        {"horizon 0.12", "com.velto.mac.dropoutCover.horizonSeconds", 0.12,
         [](const auto& v) { return v.dropoutCoverHorizonSeconds == 0.12; }},
        {"horizon minus infinity", "com.velto.mac.dropoutCover.horizonSeconds",
         -std::numeric_limits<double>::infinity(),
         [](const auto& v) { return v.dropoutCoverHorizonSeconds == 0.25; }},
        {"deck gestures malformed", "com.velto.mac.deckGestures", UserDefaults::Value{{"defaults", 4}},
         [](const auto& v) { return v.deckGestures == DeckGestureBindings::empty(); }},
        {"deck layout malformed", "com.velto.mac.deckLayout", UserDefaults::Value{{"source", "custom"}},
         [](const auto& v) { return v.deckLayout.entries.size() == 2; }},
    };
    for (const auto& c : cases) {
        // A fresh rig for each row, so one row's stored value can't leak into the next.
        SettingsRig rig;
        rig.defaults->set(c.key, c.stored);
        // Counted after the set above, so that the row's own write is not mistaken for one made by
        // loading.
        const int writes = rig.defaults->writes();
        auto settings = rig.make();
        EXPECT_TRUE(c.holds(settings->values())) << c.name;
        // Loading never writes back what it could not use.
        EXPECT_EQ(rig.defaults->writes(), writes) << c.name;
        // The stored value must also survive untouched: a horizon stored as 1.0 is held as 0.25
        // but stays 1.0 in the defaults.
        EXPECT_EQ(rig.stored(c.key), c.stored) << c.name;
    }
}

// Two loads over the same stored defaults: first a custom deck that needs tidying, then the layout
// that followed the dock, which is converted once and kept.
TEST(PhoneSettingsTest, AStoredDeckIsNormalisedAndOneThatFollowedTheDockBecomesTheDocksAppsAndIsStored) {
    SettingsRig rig;
    // Slot 3 is given twice. The first entry keeps it, "b" is dropped and the rest come out in
    // slot order, so 3a, 3b, 1c loads as 1c, 3a. The page count of 2 is kept.
    rig.defaults->set(
        "com.velto.mac.deckLayout",
        UserDefaults::Value(DeckLayout(DeckSource::custom, {app(3, "a"), app(3, "b"), app(1, "c")}, 2)));
    EXPECT_EQ(rig.make()->values().deckLayout, DeckLayout(DeckSource::custom, {app(1, "c"), app(3, "a")}, 2));

    rig.defaults->set("com.velto.mac.deckLayout", UserDefaults::Value(DeckLayout::defaultLayout()));
    // The same deck a first launch gets. The difference is that here it is also written back, as
    // the last check shows, whereas a first launch stores nothing.
    const DeckLayout seeded(DeckSource::custom, rig.dockApps, 1);
    EXPECT_EQ(rig.make()->values().deckLayout, seeded);
    EXPECT_EQ(rig.stored("com.velto.mac.deckLayout"), UserDefaults::Value(seeded));
}

// The trackpad dock loads normalised, or as the default with one line when it does not read; what it loaded
// is compared by value, whatever the stored text looked like.
TEST(PhoneSettingsTest, AStoredDockLoadsNormalisedOrAsTheDefaultAndComparesByValue) {
    const std::string unreadable = "the stored dock layout could not be read - the dock is off";
    // The position is stored as a number, and 1 is the left edge. The rows below that spell it
    // "leftEdge" or leave out the source are refused as a whole, so a readable half is not kept.
    const RailLayout left{RailSource::mostUsed, {}, RailPosition::leftEdge};
    // An empty stored value means the key is never set, which must load the default silently. The
    // same default reached through unreadable data must come with exactly one log line.
    struct Case {
        const char* name;
        std::optional<UserDefaults::Value> stored;
        RailLayout loaded;
        std::vector<std::string> lines;
    };
    // Packing differs from the deck's rule. Entries keep the order they were given in, a repeated
    // app is dropped and slots are renumbered from 0: 3b, 1a, 4b becomes 0b, 1a, with "b" still
    // ahead of "a".
    const std::vector<Case> cases{
        {"nothing stored", std::nullopt, RailLayout::defaultLayout(), {}},
        {"the short form", UserDefaults::Value{{"source", "mostUsed"}, {"position", 1}}, left, {}},
        {"entries to pack",
         UserDefaults::Value(RailLayout{RailSource::custom, {app(3, "b"), app(1, "a"), app(4, "b")}}),
         RailLayout{RailSource::custom, {app(0, "b"), app(1, "a")}},
         {}},
        {"a position by name",
         UserDefaults::Value{{"source", "mostUsed"}, {"position", "leftEdge"}},
         RailLayout::defaultLayout(),
         {unreadable}},
        {"no source", UserDefaults::Value{{"position", 1}}, RailLayout::defaultLayout(), {unreadable}},
        {"a source in capitals",
         UserDefaults::Value{{"source", "Custom"}},
         RailLayout::defaultLayout(),
         {unreadable}},
        {"not an object", "custom", RailLayout::defaultLayout(), {unreadable}},
    };
    for (const auto& c : cases) {
        SettingsRig rig;
        if (c.stored) rig.defaults->set("com.velto.mac.rail.layout", *c.stored);
        const int writes = rig.defaults->writes();
        auto settings = rig.make();
        EXPECT_EQ(settings->values().railLayout, c.loaded) << c.name;
        EXPECT_EQ(rig.hub.lines, c.lines) << c.name;
        // The packed or defaulted layout is held in memory only; the stored text stays as it was,
        // even when it could not be read.
        EXPECT_EQ(rig.defaults->writes(), writes) << c.name;
        // The layout it holds, given again: no change, whatever text was stored.
        settings->setRailLayout(c.loaded);
        EXPECT_EQ(rig.defaults->writes(), writes) << c.name;
        EXPECT_TRUE(rig.hub.notices.empty()) << c.name;
        EXPECT_TRUE(rig.hub.effects.empty()) << c.name;
    }
}

// The reset flag removes a fixed set of stored keys at construction, and the path flag then picks
// the link preference for this run.
TEST(PhoneSettingsTest, AUITestResetStartsTheLinkAndDeckSettingsAfreshAndTakesItsPath) {
    // The keys that must be gone afterwards. The trackpad look is deliberately not among them: the
    // test stores one and expects it to survive.
    const std::vector<std::string> resetKeys{
        "com.velto.mac.deckLayout",           "com.velto.mac.rail.layout",
        "com.velto.mac.deckGestures",         "com.velto.mac.linkPreference",
        "com.velto.mac.dropoutCover.enabled", "com.velto.mac.dropoutCover.horizonSeconds"};
    struct Case {
        std::vector<std::string> arguments;
        LinkPreference preference;
    };
    // The two flags work in either order. A path flag with nothing after it, or with a name that
    // is not known, leaves the preference automatic.
    for (const auto& c : std::vector<Case>{
             {{"velto-mac", "--uitest-reset", "--uitest-path", "wifiDirect"}, LinkPreference::wifiDirect},
             {{"velto-mac", "--uitest-path", "wired", "--uitest-reset"}, LinkPreference::wired},
             {{"velto-mac", "--uitest-reset", "--uitest-path"}, LinkPreference::automatic},
             {{"velto-mac", "--uitest-reset", "--uitest-path", "bluetooth"}, LinkPreference::automatic},
         }) {
        SettingsRig rig;
        rig.arguments = c.arguments;
        // 3 is the stored form of wifi, which no row expects. Reading automatic, wired or
        // wifiDirect therefore shows that the stored preference was dropped and not merely
        // overlooked.
        rig.defaults->set("com.velto.mac.linkPreference", 3);
        rig.defaults->set("com.velto.mac.deckLayout", UserDefaults::Value(DeckLayout::defaultLayout()));
        rig.defaults->set("com.velto.mac.rail.layout", UserDefaults::Value{{"source", "custom"}});
        rig.defaults->set("com.velto.mac.dropoutCover.enabled", true);
        rig.defaults->set("com.velto.mac.trackpadLook", "ember");
        const auto values = rig.make()->values();
        EXPECT_EQ(values.linkPreference, c.preference) << c.arguments.back();
        EXPECT_FALSE(values.dropoutCoverEnabled);
        EXPECT_EQ(values.railLayout, RailLayout::defaultLayout());
        EXPECT_EQ(values.trackpadLook, TrackpadTheme::ember);
        // The link preference key is in this list too, so a path taken from the arguments applies
        // to the run without being stored.
        for (const auto& key : resetKeys)
            EXPECT_FALSE(rig.defaults->value(key)) << key;
    }
}

// One settings object makes the changes and a second one, built on the same defaults, reads them
// back. The values are chosen to differ from the defaults, since a change that was never stored
// would otherwise go unnoticed.
TEST(PhoneSettingsTest, EverySettingReadsBackWhatItsChangeStored) {
    SettingsRig rig;
    auto settings = rig.make();
    auto tuning = settings->values().gestureTuning;
    tuning.dragWindowSeconds = 0.5f;
    auto appearance = DeckAppearanceMessage::shipped();
    appearance.pressBurst = true;
    DeckGestureBindings gestures;
    gestures.pins[UnicodeText("firefox")] = UnicodeText("work");
    // The link preference goes through the general assign and save with its setting, where the
    // other settings here have a set method of their own.
    settings->assign(PhoneSettings::linkPreferenceSetting(), LinkPreference::wifiDirect);
    settings->save(PhoneSettings::linkPreferenceSetting());
    settings->setGestureTuning(tuning);
    settings->setDeckAppearance(appearance);
    settings->setTrackpadLook(TrackpadTheme::ember);
    settings->setDisplayPaceHalved(true);
    settings->setStripTileEnabled(false);
    settings->setDeckLayout(DeckLayout(DeckSource::custom, {app(4, "firefox")}, 3));
    settings->setRailLayout({RailSource::mostUsed, {app(0, "firefox")}, RailPosition::leftEdge});
    settings->setDeckGestures(gestures);
    settings->setSliderChoice({std::nullopt, Kind::micGain});
    settings->setDropoutCoverEnabled(true);
    settings->setDropoutCoverHorizonSeconds(0.12);
    // The deck appearance is stored only after a rest of 0.12 s, and virtual time never advances
    // in this test. Without this call the second object would read the shipped appearance.
    settings->savePending();

    // The two layouts are compared below with what the first object holds, not with the arguments
    // passed in, so the check is about storing and not about how a setter tidies its input.
    const auto stored = settings->values();
    const auto reread = rig.make()->values();
    EXPECT_EQ(reread.linkPreference, LinkPreference::wifiDirect);
    EXPECT_EQ(reread.gestureTuning, tuning);
    EXPECT_EQ(reread.deckAppearance, appearance);
    EXPECT_EQ(reread.trackpadLook, TrackpadTheme::ember);
    EXPECT_TRUE(reread.displayPaceHalved);
    EXPECT_FALSE(reread.stripTileEnabled);
    EXPECT_EQ(reread.deckLayout, stored.deckLayout);
    EXPECT_EQ(reread.railLayout, stored.railLayout);
    EXPECT_EQ(reread.deckGestures, gestures);
    EXPECT_EQ(reread.sliderChoice, SliderChoice(std::nullopt, Kind::micGain));
    // An empty column is stored as 255 and not by removing the key, because a missing key would
    // load as the default, brightness on the left.
    EXPECT_EQ(rig.stored("com.velto.mac.sliderLeft"), 255);
    EXPECT_TRUE(reread.dropoutCoverEnabled);
    EXPECT_EQ(reread.dropoutCoverHorizonSeconds, 0.12);
}

// Every change rule given the value the setting already holds: no notice, no write, no line, no push.
TEST(PhoneSettingsTest, AnEqualValueChangesNothing) {
    SettingsRig rig;
    auto settings = rig.make();
    const auto v = settings->values();
    // All entries run on the same object one after another. That works because none of them may
    // change anything, so the snapshot in v stays current throughout.
    const std::vector<std::function<void(PhoneSettings&)>> sameAgain{
        [&](auto& s) { s.setGestureTuning(v.gestureTuning); },
        [&](auto& s) { s.setDeckAppearance(v.deckAppearance); },
        [&](auto& s) { s.setTrackpadLook(v.trackpadLook); },
        [&](auto& s) { s.setDeckLayout(v.deckLayout); },
        [&](auto& s) { s.setRailLayout(v.railLayout); },
        [&](auto& s) { s.setDeckGestures(v.deckGestures); },
        [&](auto& s) { s.setSliderChoice(v.sliderChoice); },
        [&](auto& s) { s.setDisplayPaceHalved(v.displayPaceHalved); },
        [&](auto& s) { s.setStripTileEnabled(v.stripTileEnabled); },
        [&](auto& s) { s.setDropoutCoverEnabled(v.dropoutCoverEnabled); },
        [&](auto& s) { s.setDropoutCoverHorizonSeconds(v.dropoutCoverHorizonSeconds); },
        // A horizon beyond the range is the longest, which it already is.
        [&](auto& s) { s.setDropoutCoverHorizonSeconds(0.4); },
    };
    for (const auto& set : sameAgain)
        set(*settings);
    // One second is longer than each of the delays of dragged settings (0.12, 0.25 and 0.4 s), so
    // a push wrongly scheduled above would have shown up by the checks below.
    rig.vt.advanceInSteps(1s, 50ms);
    EXPECT_TRUE(rig.hub.notices.empty());
    EXPECT_EQ(rig.defaults->writes(), 0);
    EXPECT_TRUE(rig.hub.lines.empty());
    EXPECT_TRUE(rig.hub.sends.empty());
    EXPECT_TRUE(rig.hub.effects.empty());
    // Asks the settings directly whether a delayed task is still waiting, which the empty records
    // alone would not tell.
    EXPECT_FALSE(settings->hasTuningPush() || settings->hasAppearancePush() || settings->hasDeckPush());
}

// Each row makes one change on a fresh object and lists everything that must follow from it: log
// lines, calls on the hub and messages to the phone. An empty list is a claim too, namely that
// nothing of that kind happens.
TEST(PhoneSettingsTest, TheLinkSideSettingsLogApplyAndPushTheirChange) {
    struct Case {
        const char* name;
        std::function<void(PhoneSettings&)> change;
        std::vector<std::string> lines;
        std::vector<std::string> effects;
        std::vector<Payload> sends;
    };
    // The pace is the one row that both acts on this computer and tells the phone. The strip tile
    // and the look only send, while cover, horizon, dock, gestures and sliders only call the hub.
    // Deck layout, tuning and appearance are left to the test of dragged settings, as they act
    // after a delay.
    const std::vector<Case> cases{
        {"pace halved",
         [](auto& s) { s.setDisplayPaceHalved(true); },
         {"pace halved - the phone sends at 60Hz and this computer fills the gaps"},
         {"pace"},
         {DisplayPaceMessage{true}}},
        {"strip tile off",
         [](auto& s) { s.setStripTileEnabled(false); },
         {"strip tile off"},
         {},
         {StripTileMessage{false}}},
        {"cover on",
         [](auto& s) { s.setDropoutCoverEnabled(true); },
         {"dropout cover on - wireless links predict through blackouts"},
         {"cover"},
         {}},
        {"horizon", [](auto& s) { s.setDropoutCoverHorizonSeconds(0.1); }, {}, {"cover"}, {}},
        {"ember",
         [](auto& s) { s.setTrackpadLook(TrackpadTheme::ember); },
         {},
         {},
         {TrackpadLookMessage{"ember"}}},
        {"dock",
         [](auto& s) {
             // Source and position change together, and the log line names both, although it is
             // still one change with one notice.
             s.setRailLayout({RailSource::mostUsed, {}, RailPosition::leftEdge});
         },
         {"dock set to Most used, Left"},
         {"rail layout"},
         {}},
        {"dock on the right",
         [](auto& s) {
             s.setRailLayout({RailSource::custom, {}, RailPosition::rightEdge});
         },
         {"dock set to Choose apps, Right"},
         {"rail layout"},
         {}},
        {"gestures",
         [](auto& s) {
             s.setDeckGestures({{}, {}, {{UnicodeText("a"), UnicodeText("b")}}});
         },
         {},
         {"deck gestures"},
         {}},
        {"sliders",
         [](auto& s) {
             // The default pair swapped round, so both columns change in a single call and still
             // give one "sliders" and one notice.
             s.setSliderChoice({Kind::volume, Kind::brightness});
         },
         {},
         {"sliders"},
         {}},
    };
    for (const auto& c : cases) {
        SettingsRig rig;
        auto settings = rig.make();
        c.change(*settings);
        // Sends are coroutines and have recorded nothing yet when the setter returns; running the
        // executor until idle lets them finish.
        rig.vt.runUntilIdle();
        EXPECT_EQ(rig.hub.lines, c.lines) << c.name;
        EXPECT_EQ(rig.hub.effects, c.effects) << c.name;
        // Only payloads are compared here. The success and failure texts are covered by the test
        // of a new session.
        std::vector<Payload> sent;
        for (const auto& send : rig.hub.sends)
            sent.push_back(send.payload);
        EXPECT_EQ(sent, c.sends) << c.name;
        EXPECT_EQ(rig.hub.notices.size(), 1u) << c.name;
    }
}

TEST(PhoneSettingsTest, TheHorizonStaysWithinItsRangeAndANonNumberReadsAsTheLongest) {
    // Pairs of the value given and the value that must be held. Finite values are clamped to 0.05
    // through 0.25. A value that is not finite takes the longest, so minus infinity gives 0.25 and
    // not the lower bound that clamping would give.
    for (auto [set, held] :
         std::vector<std::pair<double, double>>{{0.4, 0.25},
                                                {0.01, 0.05},
                                                {std::nan(""), 0.25},
                                                {-std::numeric_limits<double>::infinity(), 0.25},
                                                {0.07, 0.07}}) {
        SettingsRig rig;
        auto settings = rig.make();
        // Moves away from the default first. The default is 0.25, so 0.4 or NaN given straight
        // away would count as no change and store nothing, and the check of the stored value would
        // find no key.
        settings->setDropoutCoverHorizonSeconds(0.2);
        settings->setDropoutCoverHorizonSeconds(set);
        EXPECT_EQ(settings->values().dropoutCoverHorizonSeconds, held) << set;
        // What is stored is the value after clamping, not the one that was asked for.
        EXPECT_EQ(rig.stored("com.velto.mac.dropoutCover.horizonSeconds"), held) << set;
    }
}

// A value the phone's decoder would refuse is turned away before it is stored, told or pushed.
TEST(PhoneSettingsTest, ATuningOrAppearanceThePhoneCannotTakeIsRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // Takes a pointer to the field, so each row spoils exactly one float of an otherwise valid
    // message and the refusal must name that field.
    auto tuning = [](float GestureTuningMessage::*field, float value) {
        auto t = GestureTuningMessage::from(GestureThresholds{});
        t.*field = value;
        return t;
    };
    auto appearance = [](float DeckAppearanceMessage::*field, float value) {
        auto a = DeckAppearanceMessage::shipped();
        a.*field = value;
        return a;
    };
    using T = GestureTuningMessage;
    using A = DeckAppearanceMessage;
    struct Case {
        std::function<void(PhoneSettings&)> change;
        std::string line;
    };
    // The lines use the message's field names, not the members': swipeCommitProgress is reported
    // as gestureTuning.commit. Besides NaN and the infinities there are ordinary numbers that lie
    // outside the range, 0.995 and 1.5. Unlike the horizon, these are refused and not clamped.
    const std::vector<Case> cases{
        {[&](auto& s) { s.setGestureTuning(tuning(&T::singleTapMaximumTravelPoints, nan)); },
         "gesture tuning not changed: gestureTuning.singleTap is out of range"},
        {[&](auto& s) { s.setGestureTuning(tuning(&T::holdDragDelaySeconds, infinity)); },
         "gesture tuning not changed: gestureTuning.holdDragDelay is out of range"},
        {[&](auto& s) { s.setGestureTuning(tuning(&T::swipeCommitProgress, 0.995f)); },
         "gesture tuning not changed: gestureTuning.commit is out of range"},
        {[&](auto& s) { s.setDeckAppearance(appearance(&A::bevel, -infinity)); },
         "deck appearance not changed: deckAppearance.bevel is out of range"},
        {[&](auto& s) { s.setDeckAppearance(appearance(&A::refraction, nan)); },
         "deck appearance not changed: deckAppearance.refraction is out of range"},
        {[&](auto& s) { s.setDeckAppearance(appearance(&A::edgeLight, 1.5f)); },
         "deck appearance not changed: deckAppearance.edgeLight is out of range"},
    };
    for (const auto& c : cases) {
        SettingsRig rig;
        auto settings = rig.make();
        const auto before = settings->values();
        // A refusal must come out as a log line. The setter's caller never sees an exception.
        EXPECT_NO_THROW(c.change(*settings)) << c.line;
        // Runs well past the push delays, so the empty sends below also show that a refused value
        // was not left scheduled.
        rig.vt.advanceInSteps(1s, 50ms);
        EXPECT_EQ(rig.hub.lines, std::vector<std::string>{c.line});
        EXPECT_TRUE(rig.hub.notices.empty()) << c.line;
        EXPECT_EQ(rig.defaults->writes(), 0) << c.line;
        EXPECT_TRUE(rig.hub.sends.empty()) << c.line;
        EXPECT_EQ(settings->values().gestureTuning, before.gestureTuning) << c.line;
        EXPECT_EQ(settings->values().deckAppearance, before.deckAppearance) << c.line;
    }
}

// Covers the three delayed settings in turn on one object and one clock. Every new change restarts
// the wait, and the steps stop 10 ms before and 10 ms after the due moment to pin down each delay.
TEST(PhoneSettingsTest, DraggedSettingsActOnceOneDelayAfterTheirLastChange) {
    SettingsRig rig;
    auto settings = rig.make();
    auto tuning = settings->values().gestureTuning;
    // Three tuning changes 0.1 s apart: saved three times, pushed once 0.25 s after the last.
    for (float travel : {11.f, 12.f, 13.f}) {
        tuning.singleTapMaximumTravelPoints = travel;
        settings->setGestureTuning(tuning);
        // The tuning is stored on every change; only the push waits.
        EXPECT_EQ(rig.stored("com.velto.mac.gestureTuning"), UserDefaults::Value(tuning));
        rig.vt.advanceInSteps(100ms, 10ms);
    }
    // The changes came at 0, 100 and 200 ms and it is now 300 ms. Had the first change's wait of
    // 250 ms not been restarted, a push would already be here.
    EXPECT_TRUE(rig.hub.sends.empty());
    // Now at 440 ms, 10 ms short of the due time of 200 + 250 = 450 ms. The next advance goes to
    // 460 ms.
    rig.vt.advanceInSteps(140ms, 10ms);
    EXPECT_TRUE(rig.hub.sends.empty());
    rig.vt.advanceInSteps(20ms, 10ms);
    // One send for three changes, carrying the last value, a travel of 13.
    const std::vector<Send> tuningPushed{
        {tuning, "pushed gesture tuning to the phone", "could not send gesture tuning: "}};
    ASSERT_EQ(rig.hub.sends, tuningPushed);

    // Two appearance changes 0.05 s apart: saved and pushed once, 0.12 s after the second.
    auto appearance = DeckAppearanceMessage::shipped();
    appearance.refraction = 3;
    settings->setDeckAppearance(appearance);
    rig.vt.advanceInSteps(50ms, 10ms);
    appearance.refraction = 4;
    settings->setDeckAppearance(appearance);
    // Counted from the first appearance change, this reaches 50 + 110 = 160 ms, with the action
    // due at 50 + 120 = 170 ms.
    rig.vt.advanceInSteps(110ms, 10ms);
    // Here the save waits along with the push, unlike the tuning, which is already stored at this
    // stage.
    EXPECT_FALSE(rig.defaults->value("com.velto.mac.deckAppearance"));
    EXPECT_EQ(rig.hub.sends.size(), 1u);
    rig.vt.advanceInSteps(20ms, 10ms);
    EXPECT_EQ(rig.stored("com.velto.mac.deckAppearance"), UserDefaults::Value(appearance));
    // Must stop the test on failure, because the next check reads the second element.
    ASSERT_EQ(rig.hub.sends.size(), 2u);
    EXPECT_EQ(rig.hub.sends[1],
              (Send{appearance, "pushed deck appearance to the phone", "could not send deck appearance: "}));

    // Deck edits 0.2 s apart: each saved at once, handed over once 0.4 s after the last.
    for (uint8_t slot : {5, 6, 7}) {
        settings->setDeckLayout(DeckLayout(DeckSource::custom, {app(slot, "firefox")}, 1));
        // Checked before time moves on, so the save has to happen within the setter itself.
        EXPECT_EQ(rig.stored("com.velto.mac.deckLayout")["entries"][0]["slot"], slot);
        rig.vt.advanceInSteps(200ms, 10ms);
    }
    // The edits came at 0, 200 and 400 ms and the loop ended at 600 ms. This reaches 790 ms, just
    // before the hand-over due at 400 + 400 = 800 ms, and the last step goes to 810 ms.
    rig.vt.advanceInSteps(190ms, 10ms);
    EXPECT_TRUE(rig.hub.effects.empty());
    rig.vt.advanceInSteps(20ms, 10ms);
    EXPECT_EQ(rig.hub.effects, std::vector<std::string>{"deck layout"});
}

// Sets up one action that is still waiting and one push that has already started, then lets the
// hub go. The two must end differently.
TEST(PhoneSettingsTest, ADelayedTaskDoesNothingOnceTheHubIsGone) {
    SettingsRig rig;
    auto settings = rig.make();
    settings->setDeckLayout(DeckLayout(DeckSource::custom, {}, 2));
    settings->setTrackpadLook(TrackpadTheme::blush);
    // Only the anchor goes away, which is how the settings see the hub disappear. The recorder
    // itself lives on in the rig, so a late call would still be noticed.
    rig.hub.anchor.reset();
    rig.vt.advanceInSteps(1s, 50ms);
    EXPECT_TRUE(rig.hub.effects.empty());
    // The trackpad look's push was already under way: it holds the hub strongly.
    EXPECT_EQ(rig.hub.sends.size(), 1u);
}

// The delayed save must not be lost when the settings are destroyed before the delay is over.
TEST(PhoneSettingsTest, ADeckAppearanceStillRestingIsSavedWhenTheSettingsGo) {
    SettingsRig rig;
    auto appearance = DeckAppearanceMessage::shipped();
    appearance.edgeLight = 0.5f;
    {
        auto settings = rig.make();
        settings->setDeckAppearance(appearance);
        // 50 ms is less than the 120 ms the appearance rests, so at the end of this block the
        // change exists only in the object being destroyed.
        rig.vt.advanceInSteps(50ms, 10ms);
        EXPECT_FALSE(rig.defaults->value("com.velto.mac.deckAppearance"));
    }
    EXPECT_EQ(rig.stored("com.velto.mac.deckAppearance"), UserDefaults::Value(appearance));
    // Destruction saves the resting value but does not push it.
    EXPECT_TRUE(rig.hub.sends.empty());
}

TEST(PhoneSettingsTest, ANewSessionGetsEachPushedSettingAsItsMessageWithItsLines) {
    SettingsRig rig;
    // Look and pace are stored with values other than their defaults, to show that a new session
    // is told the loaded values.
    rig.defaults->set("com.velto.mac.trackpadLook", "ember");
    rig.defaults->set("com.velto.mac.displayPace.halved", true);
    auto settings = rig.make();
    settings->pushAll();
    rig.vt.runUntilIdle();

    // The order counts, since the lists are compared as a whole. Some success texts depend on the
    // value, such as "Ember" and "60Hz". Deck and dock layouts, gestures, sliders and the dropout
    // cover are not part of this push.
    const std::vector<Send> expected{
        {LinkPreferenceMessage{LinkPreference::automatic},
         "told the phone to use Automatic (cable \u2192 Wi-Fi)", "could not send the path preference: "},
        {settings->values().gestureTuning, "pushed gesture tuning to the phone",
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
    // Both changes start a push before the executor has run. Each push reads the setting when it
    // runs, so the first one already carries midnight and blush is never sent.
    settings->setTrackpadLook(TrackpadTheme::blush);
    settings->setTrackpadLook(TrackpadTheme::midnight);
    rig.vt.runUntilIdle();
    // The look is not a delayed setting, so its two pushes are not merged into one.
    ASSERT_EQ(rig.hub.sends.size(), 2u);
    EXPECT_EQ(rig.hub.sends[0].payload, Payload(TrackpadLookMessage{"midnight"}));
}

} // namespace
} // namespace velto
