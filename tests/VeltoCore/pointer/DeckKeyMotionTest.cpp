#include "VeltoCore/pointer/DeckKeyMotion.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(DeckSpringTest, OneSemiImplicitStep) {
    DeckSpring s(0.78);
    s.target = 5;
    s.step(1.0 / 60.0);
    EXPECT_NEAR(s.velocity, 35.0, 1e-9);
    EXPECT_NEAR(s.position, 0.5833, 5e-5);
    EXPECT_NEAR(s.position, 35.0 / 60.0, 1e-9);
}

TEST(DeckSpringTest, LongStepsAreShortenedTo32Milliseconds) {
    DeckSpring a(0.78), b(0.78);
    a.target = b.target = 5;
    a.step(0.1);
    b.step(0.032);
    EXPECT_EQ(a, b);
}

TEST(DeckSpringTest, OnlyASpringHeadingHomeSettles) {
    DeckSpring home(0.78);
    home.position = 0.019;
    home.velocity = -0.019;
    home.step(0.0); // a zero step leaves it where it is, and below 0.02 it snaps to rest
    EXPECT_TRUE(home.atRest());

    DeckSpring away(0.78);
    away.target = 0.01;
    away.position = 0.01;
    away.velocity = 0.001;
    away.step(0.016);
    EXPECT_FALSE(away.atRest());
    EXPECT_NE(away.position, 0.0);
}

TEST(DeckKeyMotionTest, PressTargetsAndDepth) {
    DeckKeyMotion m;
    EXPECT_TRUE(m.atRest());
    EXPECT_EQ(m.press(), 0.0);
    EXPECT_EQ(m.rotX.damping, 0.78);

    m.press(2, -3);
    EXPECT_NEAR(m.rotY.target, 10.35, 1e-12);
    EXPECT_NEAR(m.rotX.target, 10.35, 1e-12);
    EXPECT_EQ(m.travel.target, 5.0);
    m.press(0, 0);
    EXPECT_EQ(m.rotY.target, 0.0);
    EXPECT_EQ(m.rotX.target, 0.0);
    EXPECT_EQ(m.travel.target, 5.0);
    m.press(0.5, 0.5);
    EXPECT_NEAR(m.rotY.target, 5.175, 1e-12);
    EXPECT_NEAR(m.rotX.target, -5.175, 1e-12);

    m.travel.position = -1;
    EXPECT_EQ(m.press(), 0.0);
    m.travel.position = 2.5;
    EXPECT_EQ(m.press(), 0.5);
    m.travel.position = 5.2;
    EXPECT_EQ(m.press(), 1.0);
}

TEST(DeckKeyMotionTest, LiftSettlesToExactRest) {
    DeckKeyMotion m;
    m.press(0.8, -0.4);
    for (int i = 0; i < 30; ++i)
        m.step(1.0 / 60.0);
    EXPECT_FALSE(m.atRest());
    EXPECT_GT(m.press(), 0.9);
    m.lift();
    int frames = 0;
    while (!m.atRest() && frames < 600) {
        m.step(1.0 / 60.0);
        ++frames;
    }
    EXPECT_TRUE(m.atRest());
    EXPECT_LT(frames, 600);
    EXPECT_EQ(m.travel.position, 0.0);
    EXPECT_EQ(m.rotY.velocity, 0.0);
}

} // namespace
} // namespace velto
