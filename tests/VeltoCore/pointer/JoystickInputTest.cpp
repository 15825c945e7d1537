#include "VeltoCore/pointer/JoystickInput.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Outcome = JoystickInput::Outcome;

struct Move {
    double x, y;
    std::optional<JoystickCommand> fires;
    bool armedAfter;
};

TEST(JoystickInputTest, OneCommandPerPush) {
    const Move moves[] = {
        {39, 0, std::nullopt, true},
        {40, 0, JoystickCommand::spaceRight, false},
        {60, 0, std::nullopt, false}, // disarmed
        {16, 0, std::nullopt, false},
        {10, 0, std::nullopt, true}, // back near the centre
        {-45, 5, JoystickCommand::spaceLeft, false},
        {15, 0, std::nullopt, true},   // at exactly the re-arm radius
        {30, -30, std::nullopt, true}, // diagonal: stays armed
        {5, -50, JoystickCommand::missionControl, false},
        {0, 0, std::nullopt, true},
        {0, 41, JoystickCommand::applicationWindows, false},
    };
    JoystickInput j(40, 15, 8, 1.5);
    j.began();
    for (const auto& m : moves) {
        const auto out = j.moved(m.x, m.y);
        EXPECT_EQ(out, m.fires ? std::optional(Outcome::command(*m.fires)) : std::nullopt)
            << m.x << "," << m.y;
        EXPECT_EQ(j.isArmed(), m.armedAfter) << m.x << "," << m.y;
    }
    EXPECT_FALSE(j.ended()); // it fired, so no click
    EXPECT_FALSE(j.isEngaged());
}

TEST(JoystickInputTest, ExactDiagonalWithDominanceOneGoesSideways) {
    JoystickInput j(40, 15, 8, 1.0);
    j.began();
    EXPECT_EQ(j.moved(-30, 30), Outcome::command(JoystickCommand::spaceLeft));
}

TEST(JoystickInputTest, ClicksAndIdleTouches) {
    JoystickInput j(40, 15, 8, 1.5);
    EXPECT_FALSE(j.moved(100, 0)); // not engaged
    EXPECT_FALSE(j.ended());       // nothing to click

    j.began();
    j.moved(8, 0);
    j.moved(1, 1);
    EXPECT_EQ(j.ended(), Outcome::click());

    j.began();
    j.moved(8.1, 0);
    EXPECT_FALSE(j.ended());

    j.began();
    j.cancelled();
    EXPECT_FALSE(j.ended());
    EXPECT_TRUE(j.isArmed());
    EXPECT_FALSE(j.isEngaged());
}

} // namespace
} // namespace velto
