#include "VeltoCore/wire/GestureTypes.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(GestureModeTest, RawValuesAndFingerCounts) {
    EXPECT_FALSE(gestureModeFromRaw(0));
    EXPECT_FALSE(gestureModeFromRaw(5));
    EXPECT_EQ(gestureModeFromRaw(4), GestureMode::pinch);
    EXPECT_EQ(uint8_t(GestureMode::pointer), 1);
    EXPECT_EQ(gestureModeForFingerCount(7), GestureMode::swipe);
    EXPECT_FALSE(gestureModeForFingerCount(0));
    EXPECT_EQ(tapButton(GestureMode::pinch), MouseButton::right);
    EXPECT_EQ(tapButton(GestureMode::swipe), MouseButton::middle);
}

TEST(GestureThresholdsTest, DefaultsAreTheMeasuredValues) {
    const GestureThresholds t;
    EXPECT_EQ(t, GestureThresholds::measured());
    EXPECT_DOUBLE_EQ(t.revisionWindowSeconds, 0.067);
    EXPECT_DOUBLE_EQ(t.holdDragDelaySeconds, 0.7);
    EXPECT_DOUBLE_EQ(t.swipeFullProgressPoints, 200);
    EXPECT_DOUBLE_EQ(t.swipeCommitProgress, 0.25);
    GestureThresholds negZero;
    negZero.pinchLockPoints = -0.0;
    GestureThresholds posZero;
    posZero.pinchLockPoints = 0.0;
    EXPECT_EQ(negZero, posZero);
    EXPECT_EQ(std::hash<GestureThresholds>{}(negZero), std::hash<GestureThresholds>{}(posZero));
    posZero.swipeCommitProgress = 0.3;
    EXPECT_NE(negZero, posZero);
}

TEST(GestureThresholdsTest, EveryDefault) {
    const GestureThresholds t{};
    const double expected[] = {0.067, 0.067, 8, 0.3, 10, 0.25, 16, 0.17, 6, 0.7, 8, 1.5, 14, 2, 200, 0.25};
    const double actual[] = {t.revisionWindowSeconds,
                             t.restingAgeSeconds,
                             t.restingTravelPoints,
                             t.singleTapMaximumSeconds,
                             t.singleTapMaximumTravelPoints,
                             t.multiTapMaximumSeconds,
                             t.multiTapMaximumTravelPoints,
                             t.dragWindowSeconds,
                             t.dragConfirmationPoints,
                             t.holdDragDelaySeconds,
                             t.pinchLockPoints,
                             t.pinchDominanceRatio,
                             t.swipeAxisLockPoints,
                             t.swipeAxisDominanceRatio,
                             t.swipeFullProgressPoints,
                             t.swipeCommitProgress};
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(actual[i], expected[i]) << "field " << i + 1;
    // Omitted fields keep their defaults.
    const GestureThresholds tuned{.dragWindowSeconds = 0.2};
    EXPECT_EQ(tuned.holdDragDelaySeconds, 0.7);
    EXPECT_EQ(tuned.dragWindowSeconds, 0.2);
}

TEST(DeckGestureTest, RawValuesTitlesAndFlicks) {
    EXPECT_FALSE(deckGestureFromRaw(6));
    EXPECT_FALSE(flick(DeckGesture::longPress));
    EXPECT_EQ(deckGesture(DeckFlick::left), DeckGesture::left);
    EXPECT_EQ(uint8_t(deckGesture(DeckFlick::left)), 4);
    EXPECT_EQ(title(DeckGesture::longPress), "Long press");
    EXPECT_FALSE(deckFlickFromRaw(4));
    EXPECT_FALSE(joystickCommandFromRaw(0));
    EXPECT_FALSE(joystickCommandFromRaw(5));
    EXPECT_EQ(joystickCommandFromRaw(3), JoystickCommand::missionControl);
}

TEST(SwipeAxisTest, RawValuesAndComponents) {
    EXPECT_FALSE(swipeAxisFromRaw(0));
    EXPECT_FALSE(swipeAxisFromRaw(3));
    EXPECT_EQ(swipeAxisFromRaw(2), SwipeAxis::vertical);
    EXPECT_EQ(component(SwipeAxis::vertical, {1, 2}), 2.0);
    EXPECT_EQ(offAxisComponent(SwipeAxis::vertical, {1, 2}), 1.0);
    EXPECT_EQ(component(SwipeAxis::horizontal, {1, 2}), 1.0);
}

struct FlickCase {
    double dx, dy, radius;
    bool armed;
    std::optional<DeckFlick> expected;
};

TEST(DeckFlickTest, ClassifyTable) {
    const FlickCase cases[] = {
        {5.9, 0, 10, false, std::nullopt},    {6, 0, 10, false, DeckFlick::right},
        {26, 0, 10, false, DeckFlick::right}, {26.1, 0, 10, false, std::nullopt},
        {3.5, 0, 10, true, DeckFlick::right}, {3.4, 0, 10, true, std::nullopt},
        {5, -5, 4, false, DeckFlick::right},  {-5, -6, 4, false, DeckFlick::up},
        {0, 0, 4, false, std::nullopt},       {0, 0, 4, true, std::nullopt},
        {6, 0, 0, false, std::nullopt},       {6, 0, -3, true, std::nullopt},
        {0, 7, 10, false, DeckFlick::down},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeckFlickRule::classify(c.dx, c.dy, c.radius, c.armed), c.expected)
            << c.dx << "," << c.dy << " r" << c.radius << " armed " << c.armed;
    }
}

} // namespace
} // namespace velto
