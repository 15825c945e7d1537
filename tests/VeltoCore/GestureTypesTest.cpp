#include "VeltoCore/GestureTypes.h"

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
        {5.9, 0, 10, false, std::nullopt}, {6, 0, 10, false, DeckFlick::right},
        {26, 0, 10, false, DeckFlick::right}, {26.1, 0, 10, false, std::nullopt},
        {3.5, 0, 10, true, DeckFlick::right}, {3.4, 0, 10, true, std::nullopt},
        {5, -5, 4, false, DeckFlick::right}, {-5, -6, 4, false, DeckFlick::up},
        {0, 0, 4, false, std::nullopt}, {0, 0, 4, true, std::nullopt},
        {6, 0, 0, false, std::nullopt}, {6, 0, -3, true, std::nullopt},
        {0, 7, 10, false, DeckFlick::down},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeckFlickRule::classify(c.dx, c.dy, c.radius, c.armed), c.expected)
            << c.dx << "," << c.dy << " r" << c.radius << " armed " << c.armed;
    }
}

} // namespace
} // namespace velto
