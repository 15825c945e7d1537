// The phone-facing settings through the hub, on the virtual clock with a simulated phone at the far end of
// the live link: what a session start pushes and logs, a changed setting reaching the phone, the slider
// poll, the deck publisher's hand-overs and the save at stop.

#include "VeltoCore/wire/MessageJson.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/HubHarness.h"
#include "tests/support/SimulatedPhone.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace velto {
namespace {

using test::HubHarness;
using test::SimulatedPhone;
using namespace std::chrono_literals;
using Kind = SliderSetMessage::Kind;

const IdempotencyKey kTabletID{2, 2}; // HubHarness::peer(2, ...)

// This list serves both as the filter for received packets and, compared whole, as the expected
// order of a session's first pushes, so reordering it changes what the first test demands. Slider
// state is left out, so the poll's messages never show up in these comparisons.
const std::vector<MessageType> kSettingKinds{MessageType::linkPreference, MessageType::gestureTuning,
                                             MessageType::deckAppearance, MessageType::trackpadLook,
                                             MessageType::displayPace,    MessageType::stripTile};

struct SettingsHubFixture : ::testing::Test {
    SettingsHubFixture() { h.clockTimestamps = true; }

    // The phone is remembered before the hub starts and then connects with that same peer's key.
    // The hub has to be up before the phone is built, because the phone's constructor takes the
    // hub's device ID. The closing run lets the session start play out, so callers begin with its
    // first pushes already received.
    VeltoServer& startedWithATablet() {
        h.store->remember(HubHarness::peer(2, "Tablet"));
        h.started();
        tablet = std::make_shared<SimulatedPhone>(kTabletID, "Tablet", h.hub->deviceID());
        tablet->key = HubHarness::peer(2, "Tablet").key();
        h.listener()->links.push(tablet->hubEnd);
        tablet->start(h.vt.io, 10);
        h.run();
        return *h.hub;
    }
    // The kinds of the setting messages the phone received, in order.
    std::vector<MessageType> settingKindsReceived() const {
        std::vector<MessageType> kinds;
        for (const auto& packet : tablet->received) {
            const auto kind = payloadType(packet.payload);
            if (std::find(kSettingKinds.begin(), kSettingKinds.end(), kind) != kSettingKinds.end())
                kinds.push_back(kind);
        }
        return kinds;
    }
    // Goes forward in 10ms slices, so waits in these tests are given as multiples of 10ms.
    void steps(Duration by) { h.vt.advanceInSteps(by, 10ms); }

    HubHarness h;
    // Null until startedWithATablet() has run, so a test must call that before it reads what the
    // phone received.
    std::shared_ptr<SimulatedPhone> tablet;
};

TEST_F(SettingsHubFixture, ASessionStartPushesEverySettingOnceInOrderWithItsLine) {
    // Both values are stored before the hub starts, so the session start has to read them from the
    // defaults. The ember look and the strip tile being off come from here; the other four
    // settings go out without this test having stored anything for them.
    h.defaults->set("com.velto.mac.trackpadLook", "ember");
    h.defaults->set("com.velto.mac.stripTile.enabled", false);
    startedWithATablet();
    // Comparing the whole vector catches a missing kind, a repeated one and a wrong order in one
    // go.
    EXPECT_EQ(settingKindsReceived(), kSettingKinds);
    const auto looks = tablet->receivedOf(MessageType::trackpadLook);
    ASSERT_EQ(looks.size(), 1u);
    EXPECT_EQ(std::get<TrackpadLookMessage>(looks[0].payload).look, "ember");

    const std::vector<std::string> pushed{"told the phone to use Automatic (cable \u2192 Wi-Fi)",
                                          "pushed gesture tuning to the phone",
                                          "pushed deck appearance to the phone",
                                          "pushed the Ember trackpad look to the phone",
                                          "pushed the full-rate pace to the phone",
                                          "pushed the strip tile off to the phone"};
    std::vector<std::string> lines;
    // Other log lines are dropped, but the order of the push lines is kept and compared.
    for (const auto& line : h.logTexts())
        if (line.starts_with("told the phone") || line.starts_with("pushed ")) lines.push_back(line);
    EXPECT_EQ(lines, pushed);
}

TEST_F(SettingsHubFixture, AChangedSettingReachesTheLivePhoneAsItsMessage) {
    auto& hub = startedWithATablet();
    // Drops the messages of the session start, and the next call uses up its log lines, so the
    // checks below see only what the three setters cause.
    tablet->received.clear();
    h.newLogTexts();
    // The session's own lines go to the process-wide log.
    auto processLog = std::make_shared<test::CapturingLogSink>();
    // The sink is shared by the whole process, so the previous one is kept and put back further
    // down. The checks in between are EXPECTs, which carry on after a failure; a failing ASSERT
    // would leave the test with this sink still installed.
    auto previous = setLogSink(processLog);

    // The tuning is set first yet must arrive last: the phone gets pace, look, then tuning.
    auto tuning = hub.gestureTuning();
    tuning.swipeCommitProgress = 0.4f;
    hub.setGestureTuning(tuning);
    hub.setDisplayPaceHalved(true);
    hub.setTrackpadLook(TrackpadTheme::midnight);
    h.run();
    // The pace and the look go at once; the tuning once it has rested.
    EXPECT_EQ(settingKindsReceived(),
              (std::vector<MessageType>{MessageType::displayPace, MessageType::trackpadLook}));
    steps(300ms);
    EXPECT_EQ(settingKindsReceived(),
              (std::vector<MessageType>{MessageType::displayPace, MessageType::trackpadLook,
                                        MessageType::gestureTuning}));
    EXPECT_EQ(std::get<GestureTuningMessage>(tablet->receivedOf(MessageType::gestureTuning)[0].payload),
              tuning);
    EXPECT_TRUE(std::get<DisplayPaceMessage>(tablet->receivedOf(MessageType::displayPace)[0].payload).halved);
    // The pace accounts for two lines, one for the change itself and one for its push; the other
    // two settings log only the push.
    const std::vector<std::string> lines{
        "pace halved - the phone sends at 60Hz and this computer fills the gaps",
        "pushed the 60Hz pace to the phone", "pushed the Midnight trackpad look to the phone",
        "pushed gesture tuning to the phone"};
    std::vector<std::string> logged;
    for (auto& line : h.newLogTexts())
        if (!line.starts_with("route: ")) logged.push_back(line);
    EXPECT_EQ(logged, lines);
    setLogSink(previous);
    const auto unified = processLog->texts("pointer");
    EXPECT_NE(std::find(unified.begin(), unified.end(), "doctor now expects 60Hz as healthy"), unified.end());
}

TEST_F(SettingsHubFixture, TheSliderPollSendsOnlyWhenTheValuesDifferAndANewChoiceSendsAnew) {
    auto& hub = startedWithATablet();
    // Counts from the start of the session, as nothing clears the received messages in this test:
    // 1 after the start, 2 after the changed value, 3 after the new choice.
    const auto states = [&] { return tablet->receivedOf(MessageType::sliderState).size(); };
    EXPECT_EQ(states(), 1u);
    steps(3s);
    EXPECT_EQ(states(), 1u);
    // Shows that the poll did run during those three seconds, so the unchanged count means equal
    // values were held back.
    EXPECT_GE(h.sliders->reads, 3);

    h.sliders->current.entries[0].value = 0.75f;
    steps(1s);
    ASSERT_EQ(states(), 2u);
    EXPECT_EQ(std::get<SliderStateMessage>(tablet->receivedOf(MessageType::sliderState)[1].payload),
              h.sliders->current);

    // The same values go again for a new pair of columns; choosing the same pair again does nothing.
    const int writes = h.defaults->writes();
    hub.setSliderChoice({Kind::micGain, std::nullopt});
    h.run();
    EXPECT_EQ(states(), 3u);
    // The empty right column is stored as 255 rather than left unset.
    EXPECT_EQ(h.defaults->value("com.velto.mac.sliderRight"), UserDefaults::Value(255));
    EXPECT_EQ(h.defaults->writes(), writes + 2);
    hub.setSliderChoice({Kind::micGain, std::nullopt});
    h.run();
    EXPECT_EQ(states(), 3u);
    EXPECT_EQ(h.defaults->writes(), writes + 2);
}

TEST_F(SettingsHubFixture, TheDeckPublisherGetsALayoutOnceItRestsAndGestureBindingsAtOnce) {
    auto& hub = startedWithATablet();
    auto dock = hub.surfaces().dockPublisher();
    // A copy, so the later comparison is against the layout from before either change.
    const DeckLayout before = dock->layout();
    DeckLayout layout(DeckSource::custom, {}, 2);
    hub.setDeckLayout(layout);
    steps(200ms);
    layout.pageCount = 3;
    hub.setDeckLayout(layout);
    // The second change restarts the wait. Here 590ms have passed since the first change but only
    // 390ms since the second, and the publisher still has its old layout; 20ms later, at 410ms, it
    // has the three-page one.
    steps(390ms);
    EXPECT_EQ(dock->layout(), before);
    steps(20ms);
    EXPECT_EQ(dock->layout(), layout);

    DeckGestureBindings gestures;
    gestures.pins[UnicodeText("firefox")] = UnicodeText("work");
    hub.setDeckGestures(gestures);
    // Checked without moving the clock, so the bindings can't have waited for a rest as the layout
    // does.
    EXPECT_EQ(dock->gestures(), gestures);
}

TEST_F(SettingsHubFixture, ADeckAppearanceStillRestingWhenTheHubStopsIsSaved) {
    auto& hub = startedWithATablet();
    auto appearance = hub.deckAppearance();
    appearance.specular = 2;
    hub.setDeckAppearance(appearance);
    // The clock doesn't move between the change and the stop, so the save can't come from the rest
    // running out; stopping has to write it.
    hub.stop();
    EXPECT_EQ(h.defaults->value("com.velto.mac.deckAppearance"), UserDefaults::Value(appearance));
}

// Whatever a writer hands over, the dock is stored packed: apps only, each once, at most five, keys 0 to 4.
TEST(RailLayoutHubTest, TheHubStoresTheDockInItsNormalisedForm) {
    HubHarness h;
    auto& hub = h.make();
    const auto app = [](uint8_t slot, const std::string& name) {
        return DeckEntry{slot, HubHarness::appPath(name), HubHarness::appID(name), std::nullopt};
    };
    RailLayout given;
    given.source = RailSource::custom;
    // Slot 3 holds an operation and is dropped, the second Mail in slot 5 is a duplicate, and
    // Notes would be the sixth app. The rest close up in order: Mail 2 to 0, Files 4 to 1, Term 6
    // to 2, Atlas 7 to 3, Zed 8 to 4.
    given.entries = {app(2, "Mail"),  DeckEntry{3, "", "", DeckOperation{}},
                     app(4, "Files"), app(5, "Mail"),
                     app(6, "Term"),  app(7, "Atlas"),
                     app(8, "Zed"),   app(9, "Notes")};
    hub.setRailLayout(given);

    RailLayout expected;
    expected.source = RailSource::custom;
    expected.entries = {app(0, "Mail"), app(1, "Files"), app(2, "Term"), app(3, "Atlas"), app(4, "Zed")};
    EXPECT_EQ(hub.railLayout(), expected);
    EXPECT_EQ(h.defaults->value("com.velto.mac.rail.layout"), UserDefaults::Value(expected));
}

// The editor's preview of the trackpad dock: what fills it for each source, following the usage ranking.
TEST(RailPreviewHubTest, ThePreviewShowsWhatFillsTheDockForEachSourceAndFollowsTheUsage) {
    HubHarness h;
    for (const char* name : {"Zed", "Mail", "Files", "Term", "Atlas", "Notes"})
        h.install(name);
    // One timestamp for all the records, so the ranking rests on the number of uses and not on
    // when they happened.
    const auto now = std::chrono::system_clock::now();
    for (const auto& [name, uses] : std::vector<std::pair<std::string, int>>{
             {"Zed", 3}, {"Mail", 3}, {"Files", 2}, {"Term", 2}, {"Atlas", 2}, {"Notes", 1}})
        for (int i = 0; i < uses; ++i)
            h.usage->record(HubHarness::appID(name), now);
    auto& hub = h.make();
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& app : hub.railPreviewApps())
            out.push_back(app.name.str());
        return out;
    };
    const auto entry = [](uint8_t slot, const std::string& name) {
        return DeckEntry{slot, HubHarness::appPath(name), HubHarness::appID(name), std::nullopt};
    };
    RailLayout layout;
    // Gone is never installed above, so the custom source has to skip it and show Mail and Files
    // only.
    layout.entries = {entry(0, "Mail"), DeckEntry{1, "/apps/Gone.desktop", "org.example.Gone", std::nullopt},
                      entry(2, "Files")};
    // The layout built above has not been handed to the hub yet.
    EXPECT_TRUE(names().empty()) << "nothing stored reads as off";

    struct Row {
        RailSource source;
        std::vector<std::string> expected;
    };
    for (const auto& row : std::vector<Row>{
             {RailSource::off, {}},
             // The five heaviest, A to Z.
             {RailSource::mostUsed, {"Atlas", "Files", "Mail", "Term", "Zed"}},
             // The chosen apps that are installed, in key order.
             {RailSource::custom, {"Mail", "Files"}},
         }) {
        SCOPED_TRACE(std::string(rawValue(row.source)));
        // Only the source changes between rows; the chosen entries stay in the layout and must not
        // affect the off and most-used rows.
        layout.source = row.source;
        hub.setRailLayout(layout);
        EXPECT_EQ(names(), row.expected);
    }

    layout.source = RailSource::mostUsed;
    hub.setRailLayout(layout);
    std::vector<VeltoServer::Property> told;
    // The callback holds a reference to a local vector that is destroyed before the harness, so
    // the observer is removed at the end of the test.
    const auto observer = hub.addObserver([&](VeltoServer::Property p) { told.push_back(p); });
    const auto revision = hub.railUsageRevision();
    RunningApplication notes;
    notes.bundleID = HubHarness::appID("Notes");
    for (int i = 0; i < 4; ++i)
        hub.surfaces().recordAppActivation(notes);
    EXPECT_EQ(hub.railUsageRevision(), revision + 4);
    EXPECT_NE(std::find(told.begin(), told.end(), VeltoServer::Property::railUsageRevision), told.end());
    // Notes climbs from one use into the first five beside Zed and Mail. Atlas, Files and Term tie
    // at two uses for the two places left, and Term is the one that drops out.
    EXPECT_EQ(names(), (std::vector<std::string>{"Atlas", "Files", "Mail", "Notes", "Zed"}));
    hub.removeObserver(observer);
}

} // namespace
} // namespace velto
