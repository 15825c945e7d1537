#include "VeltoCore/wire/MessageJson.h"
#include "VeltoCore/wire/Messages.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using nlohmann::ordered_json;

ordered_json storedTuning() {
    return ordered_json::parse(R"({"singleTapMaximumTravelPoints": 10, "multiTapMaximumTravelPoints": 16,
        "dragConfirmationPoints": 6, "swipeAxisLockPoints": 14, "swipeFullProgressPoints": 200,
        "swipeCommitProgress": 0.25, "restingTravelPoints": 8, "dragWindowSeconds": 0.17})");
}

ordered_json storedAppearance() {
    return ordered_json::parse(R"({"refraction": 7.5, "aberration": 0.61, "specular": 0.85, "bevel": 0.05,
        "edgeLight": 0.11})");
}

RecordJsonError::Kind readFailure(auto read) {
    try {
        read();
    } catch (const RecordJsonError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "read succeeded";
    return RecordJsonError::Kind::invalidValue;
}

TEST(GestureTuningJsonTest, HoldDragDelayDefaultsAndRequiredKeys) {
    auto j = storedTuning();
    const auto t = j.get<GestureTuningMessage>();
    EXPECT_EQ(t.holdDragDelaySeconds, 0.7f);
    EXPECT_EQ(t.dragWindowSeconds, 0.17f);
    j["holdDragDelaySeconds"] = nullptr;
    EXPECT_EQ(j.get<GestureTuningMessage>().holdDragDelaySeconds, 0.7f);
    j["holdDragDelaySeconds"] = 1.25;
    EXPECT_EQ(j.get<GestureTuningMessage>().holdDragDelaySeconds, 1.25f);
    j["unknownKey"] = "ignored";
    EXPECT_NO_THROW(j.get<GestureTuningMessage>());

    struct Broken {
        const char* what;
        std::function<void(ordered_json&)> change;
        RecordJsonError::Kind kind;
    };
    const Broken cases[] = {
        {"missing dragWindowSeconds", [](ordered_json& j) { j.erase("dragWindowSeconds"); },
         RecordJsonError::Kind::keyNotFound},
        {"null first key", [](ordered_json& j) { j["singleTapMaximumTravelPoints"] = nullptr; },
         RecordJsonError::Kind::typeMismatch},
        {"string value", [](ordered_json& j) { j["swipeCommitProgress"] = "0.25"; },
         RecordJsonError::Kind::typeMismatch},
        {"hold delay not a number", [](ordered_json& j) { j["holdDragDelaySeconds"] = true; },
         RecordJsonError::Kind::typeMismatch},
        {"beyond single precision", [](ordered_json& j) { j["restingTravelPoints"] = 1e300; },
         RecordJsonError::Kind::dataCorrupted},
        {"not an object", [](ordered_json& j) { j = ordered_json::array(); },
         RecordJsonError::Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        auto broken = storedTuning();
        c.change(broken);
        EXPECT_EQ(readFailure([&] { broken.get<GestureTuningMessage>(); }), c.kind) << c.what;
    }
}

TEST(GestureTuningJsonTest, WrittenInDeclarationOrderAndReadBackExactly) {
    const auto tuning = GestureTuningMessage::from(GestureThresholds{});
    const ordered_json j = tuning;
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"singleTapMaximumTravelPoints", "multiTapMaximumTravelPoints",
                                        "dragConfirmationPoints", "swipeAxisLockPoints",
                                        "swipeFullProgressPoints", "swipeCommitProgress",
                                        "restingTravelPoints", "dragWindowSeconds", "holdDragDelaySeconds"}));
    EXPECT_NE(j.dump().find("0.17"), std::string::npos) << j.dump();
    EXPECT_EQ(ordered_json::parse(j.dump()).get<GestureTuningMessage>(), tuning);

    GestureTuningMessage nan = tuning;
    nan.dragWindowSeconds = NAN;
    EXPECT_EQ(readFailure([&] { ordered_json out = nan; }), RecordJsonError::Kind::invalidValue);
}

TEST(GestureTuningJsonTest, StoredValuesOutsideTheWireRangeReadButAreNotWireValid) {
    auto j = storedTuning();
    j["swipeCommitProgress"] = 5;
    const auto t = j.get<GestureTuningMessage>();
    EXPECT_EQ(t.swipeCommitProgress, 5.0f);
    EXPECT_FALSE(t.isWireValid());
    EXPECT_EQ(t.wireViolation(), "gestureTuning.commit");
    EXPECT_TRUE(storedTuning().get<GestureTuningMessage>().isWireValid());
}

TEST(GestureTuningTest, ThresholdsRoundTripExceptForNarrowing) {
    const GestureThresholds defaults;
    const auto tuning = GestureTuningMessage::from(defaults);
    EXPECT_TRUE(tuning.isWireValid());
    const GestureThresholds back = tuning.thresholds();
    EXPECT_EQ(back.dragWindowSeconds, double(0.17f));
    EXPECT_EQ(back.swipeCommitProgress, 0.25);
    EXPECT_EQ(back.revisionWindowSeconds, defaults.revisionWindowSeconds);
    EXPECT_EQ(back.pinchDominanceRatio, defaults.pinchDominanceRatio);
    GestureThresholds narrowed = defaults;
    narrowed.dragWindowSeconds = double(0.17f);
    narrowed.holdDragDelaySeconds = double(0.7f);
    EXPECT_EQ(back, narrowed);
}

TEST(DeckAppearanceJsonTest, PressBurstDefaultsAndNoRangeCheck) {
    auto j = storedAppearance();
    EXPECT_EQ(j.get<DeckAppearanceMessage>(), DeckAppearanceMessage::shipped());
    j["bevel"] = 5;
    const auto wide = j.get<DeckAppearanceMessage>();
    EXPECT_EQ(wide.bevel, 5.0f);
    EXPECT_FALSE(wide.isWireValid());
    EXPECT_EQ(wide.wireViolation(), "deckAppearance.bevel");
    j["pressBurst"] = true;
    EXPECT_TRUE(j.get<DeckAppearanceMessage>().pressBurst);
    j["pressBurst"] = 1;
    EXPECT_EQ(readFailure([&] { j.get<DeckAppearanceMessage>(); }), RecordJsonError::Kind::typeMismatch);
    auto missing = storedAppearance();
    missing.erase("edgeLight");
    EXPECT_EQ(readFailure([&] { missing.get<DeckAppearanceMessage>(); }), RecordJsonError::Kind::keyNotFound);

    const ordered_json written = DeckAppearanceMessage::shipped();
    EXPECT_EQ(
        written.dump(),
        R"({"refraction":7.5,"aberration":0.61,"specular":0.85,"bevel":0.05,"edgeLight":0.11,"pressBurst":false})");
    EXPECT_TRUE(DeckAppearanceMessage::shipped().isWireValid());
}

TEST(TrackpadLookJsonTest, LookIsARequiredString) {
    EXPECT_EQ(ordered_json::parse(R"({"look":"ember"})").get<TrackpadLookMessage>().look, "ember");
    EXPECT_EQ(readFailure([] { ordered_json::parse("{}").get<TrackpadLookMessage>(); }),
              RecordJsonError::Kind::keyNotFound);
    EXPECT_EQ(readFailure([] { ordered_json::parse(R"({"look":3})").get<TrackpadLookMessage>(); }),
              RecordJsonError::Kind::typeMismatch);
    EXPECT_EQ(ordered_json(TrackpadLookMessage{"sketch"}).dump(), R"({"look":"sketch"})");
}

TEST(RailEnumerationJsonTest, StoredAsBareNumbers) {
    EXPECT_EQ(ordered_json(RailPosition::rightEdge).dump(), "2");
    EXPECT_EQ(ordered_json(RailOrientation::portrait).dump(), "1");
    EXPECT_EQ(ordered_json(1).get<RailPosition>(), RailPosition::leftEdge);
    EXPECT_EQ(ordered_json(2.0).get<RailOrientation>(), RailOrientation::landscape);
    for (const char* text : {"3", "-1", "1.5", "\"leftEdge\"", "null"}) {
        const auto j = ordered_json::parse(text);
        EXPECT_THROW(j.get<RailPosition>(), RecordJsonError) << text;
        EXPECT_THROW(j.get<RailOrientation>(), RecordJsonError) << text;
    }
    EXPECT_EQ(displayName(RailPosition::bottomCentre), "Bottom");
    EXPECT_TRUE(isVertical(RailPosition::leftEdge));
    EXPECT_FALSE(isVertical(RailPosition::bottomCentre));
    EXPECT_EQ(displayName(RailOrientation::landscape), "Landscape");
}

TEST(DockRunningTest, MarksBySlot) {
    std::vector<DockSlot> slots;
    for (uint8_t s : {0, 14, 63})
        slots.push_back({s, "b", "n", {}, true});
    slots.push_back({20, "b", "n", {}, false});
    const auto m = DockRunningMessage::from(3, slots, uint64_t(1) << 59 | 1);
    EXPECT_EQ(m.running, (uint64_t(1) << 0) | (uint64_t(1) << 14));
    EXPECT_TRUE(m.isRunning(14));
    EXPECT_FALSE(m.isRunning(20));

    const DockRunningMessage all{1, ~uint64_t(0), ~uint64_t(0)};
    EXPECT_TRUE(all.isRunning(59));
    EXPECT_FALSE(all.isRunning(60));
    EXPECT_FALSE(all.isRunning(-1));
    EXPECT_TRUE(m.isUsingMicrophone(59));
    EXPECT_TRUE(m.isUsingMicrophone(0));
    EXPECT_FALSE(all.isUsingMicrophone(60));
}

TEST(DeckBindingsTest, LabelsBySlotAndFlick) {
    const DeckBindingsMessage m{
        1, {{4, "Up", "Down", "Left", "Right"}, {4, "x", "x", "x", "x"}, {7, "", "", "", ""}}};
    ASSERT_NE(m.labels(4), nullptr);
    EXPECT_EQ(m.labels(4)->up, "Up");
    EXPECT_EQ(m.labels(4)->label(DeckFlick::left), "Left");
    EXPECT_EQ(m.labels(4)->label(DeckFlick::down), "Down");
    EXPECT_EQ(m.labels(5), nullptr);
    EXPECT_TRUE(m.labels(7)->isEmpty());
    EXPECT_FALSE(m.labels(4)->isEmpty());
}

TEST(RecordEnumerationsTest, RawValues) {
    for (uint16_t raw : {15, 23, 44, 65, 0, 9})
        EXPECT_FALSE(stripControlFromRaw(raw)) << raw;
    EXPECT_EQ(stripControlFromRaw(64), StripControl::stepOut);
    EXPECT_EQ(stripControlFromRaw(10), StripControl::skipBackward);
    EXPECT_EQ(kAllStripControls.size(), 22u);
    EXPECT_FALSE(gestureEdgeFromRaw(0));
    EXPECT_EQ(gestureEdgeFromRaw(3), GestureEdge::cancelled);
    EXPECT_FALSE(ReleaseAll::reasonFromRaw(4));
    EXPECT_FALSE(DockPressMessage::kindFromRaw(6));
    EXPECT_EQ(DockPressMessage::kindFor(DeckFlick::right), DockPressMessage::Kind::flickRight);
    EXPECT_EQ(DockPressMessage::flick(DockPressMessage::Kind::flickUp), DeckFlick::up);
    EXPECT_FALSE(DockPressMessage::flick(DockPressMessage::Kind::expose));
    EXPECT_EQ(SliderSetMessage::displayName(SliderSetMessage::Kind::micGain), "Microphone gain");
    EXPECT_EQ(SliderStateMessage::Entry::of(SliderSetMessage::Kind::musicVolume, 1, true).kind, 3);
    EXPECT_FALSE(linkAttemptFromWire(0));
    EXPECT_EQ(linkAttemptFromWire(1), LinkAttempt::wired);
    EXPECT_EQ(linkAttemptFromWire(4), LinkAttempt::bluetooth);
    EXPECT_FALSE(linkAttemptFromWire(5));
    EXPECT_FALSE(linkAttemptFromRaw("Wired"));
    EXPECT_EQ(linkMediumFromRaw(6), LinkMedium::bluetooth);
    EXPECT_FALSE(linkMediumFromRaw(7));
    EXPECT_FALSE(linkPreferenceFromRaw(5));
    EXPECT_FALSE(swipeAxisFromRaw(0));
    EXPECT_EQ(component(SwipeAxis::vertical, {1, 2}), 2);
    EXPECT_EQ(offAxisComponent(SwipeAxis::vertical, {1, 2}), 1);
}

TEST(RecordEqualityTest, FloatsCompareByValue) {
    EXPECT_EQ((PointerAbsolute{-0.0f, 0}), (PointerAbsolute{0.0f, 0}));
    EXPECT_NE((PinchFrame{1, NAN}), (PinchFrame{1, NAN}));
    EXPECT_NE((DeckBindingsMessage{1, {{1, "a", "", "", ""}}}),
              (DeckBindingsMessage{1, {{1, "b", "", "", ""}}}));
}

} // namespace
} // namespace velto
