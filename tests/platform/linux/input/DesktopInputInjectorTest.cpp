/*
 * Runs a table of dock swipes through the injector's static mapping and compares the system
 * shortcut chosen for each, without building an injector.
 */
#include "platform/linux/input/DesktopInputInjector.h"

#include <cmath>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Id = SystemShortcut::Identifier;

TEST(DesktopInputInjectorTest, CommittedDockSwipesMapToSystemActions) {
    struct Case {
        SwipeAxis axis;
        double progress;
        GesturePhase phase;
        std::optional<Id> action;
    };
    // The sign of the progress picks the direction, and a swipe of only 0.3 still counts once it
    // has ended. Zero of either sign has no direction. NaN compares false with every number, so a
    // bare else after a sign test would turn it into an action.
    const Case cases[] = {
        // Content moving left reveals the Space on the right.
        {SwipeAxis::horizontal, 1.0, GesturePhase::ended, Id::moveRightSpace},
        {SwipeAxis::horizontal, -0.3, GesturePhase::ended, Id::moveLeftSpace},
        {SwipeAxis::vertical, -1.0, GesturePhase::ended, Id::missionControl},
        {SwipeAxis::vertical, 0.6, GesturePhase::ended, Id::applicationWindows},
        {SwipeAxis::horizontal, 1.0, GesturePhase::cancelled, std::nullopt},
        {SwipeAxis::horizontal, 1.0, GesturePhase::began, std::nullopt},
        {SwipeAxis::vertical, -1.0, GesturePhase::changed, std::nullopt},
        {SwipeAxis::horizontal, 0.0, GesturePhase::ended, std::nullopt},
        {SwipeAxis::horizontal, -0.0, GesturePhase::ended, std::nullopt},
        {SwipeAxis::vertical, std::nan(""), GesturePhase::ended, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopInputInjector::shortcutFor(DockSwipeEvent{c.axis, c.progress, c.phase, 0}), c.action)
            << int(c.axis) << " " << c.progress << " " << int(c.phase);
}

} // namespace
} // namespace velto
