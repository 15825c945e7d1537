#include "VeltoCore/base/InputModel.h"

#include <gtest/gtest.h>
#include <limits>

namespace velto {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Vec2Test, GeometryAndEquality) {
    EXPECT_DOUBLE_EQ((Vec2{3, 4}).magnitude(), 5);
    EXPECT_DOUBLE_EQ((Vec2{1, 1}).distance({4, 5}), 5);
    Vec2 v{1, 2};
    v += Vec2{1, 1};
    v -= Vec2{0, 2};
    EXPECT_EQ(v, (Vec2{2, 1}));
    EXPECT_EQ(2.0 * v, v * 2.0);
    EXPECT_EQ((Vec2{-0.0, 0}), Vec2::zero());
    EXPECT_EQ(std::hash<Vec2>{}({-0.0, -0.0}), std::hash<Vec2>{}(Vec2::zero()));
    EXPECT_NE((Vec2{kNaN, 0}), (Vec2{kNaN, 0}));
    EXPECT_EQ(std::hash<Size2>{}({-0.0, 1}), std::hash<Size2>{}({0.0, 1}));
}

TEST(Size2Test, Degenerate) {
    struct Case {
        double w, h;
        bool degenerate;
    };
    const Case cases[] = {{0, 5, true},        {kNaN, 5, false}, {kNaN, -1, true},
                          {kNaN, kNaN, false}, {3, 4, false},    {4, -0.0, true}};
    for (const auto& c : cases)
        EXPECT_EQ((Size2{c.w, c.h}).isDegenerate(), c.degenerate) << c.w << "x" << c.h;
}

TEST(InputValuesTest, ButtonsMasksAndCounters) {
    EXPECT_EQ(mouseButtonFromRaw(2), MouseButton::middle);
    EXPECT_EQ(mouseButtonFromRaw(3), std::nullopt);
    EXPECT_EQ(ButtonMask(MouseButton::middle), ButtonMask::middle());
    EXPECT_TRUE((ButtonMask::left() | ButtonMask::right()).contains(MouseButton::right));
    EXPECT_FALSE(ButtonMask::fromRaw(0xF8).contains(MouseButton::left));

    PressCounters c{255, 7, 0};
    c.increment(MouseButton::left);
    EXPECT_EQ(c.left, 0);
    c[MouseButton::middle] = 9;
    EXPECT_EQ(c.middle, 9);
    EXPECT_EQ(c.advance(PressCounters{1, 7, 10}, MouseButton::left), 255);
    EXPECT_EQ(c.advance(PressCounters{1, 7, 10}, MouseButton::right), 0);
    EXPECT_EQ(c.advance(PressCounters{1, 7, 10}, MouseButton::middle), 255);
}

TEST(InputValuesTest, EventsCompareAndHashByCaseAndPayload) {
    EXPECT_TRUE(InputEvent::modifiersChanged(ModifierMask()).precedesMotion());
    for (auto e : {InputEvent::move({1, 2}), InputEvent::buttonDown(MouseButton::left),
                   InputEvent::buttonHeldDown(MouseButton::left), InputEvent::buttonUp(MouseButton::left)})
        EXPECT_FALSE(e.precedesMotion());
    EXPECT_NE(InputEvent::buttonDown(MouseButton::left), InputEvent::buttonHeldDown(MouseButton::left));
    EXPECT_EQ(InputEvent::move({-0.0, 1}), InputEvent::move({0.0, 1}));
    EXPECT_EQ(std::hash<InputEvent>{}(InputEvent::move({-0.0, 1})),
              std::hash<InputEvent>{}(InputEvent::move({0.0, 1})));
    EXPECT_NE(std::hash<InputEvent>{}(InputEvent::buttonDown(MouseButton::left)),
              std::hash<InputEvent>{}(InputEvent::buttonUp(MouseButton::left)));
}

} // namespace
} // namespace velto
