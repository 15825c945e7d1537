#include "VeltoCore/pointer/GestureClassifier.h"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velto {
namespace {

// Decisions as text, numbers to six places, so scenarios read like the behaviour they pin down.
std::string describe(const GestureDecision& d) {
    using D = GestureDecision;
    auto num = [](double v) { return fmt::format("{:.6f}", v + 0.0); };
    auto vec = [&](Vec2 v) { return num(v.x) + "," + num(v.y); };
    auto button = [](MouseButton b) {
        return b == MouseButton::left ? "left" : b == MouseButton::right ? "right" : "middle";
    };
    struct V {
        decltype(num)& n;
        decltype(vec)& v;
        decltype(button)& b;
        std::string operator()(const D::PointerBegan&) { return "pointerBegan"; }
        std::string operator()(const D::PointerMoved& m) { return "pointerMoved(" + v(m.displacement) + ")"; }
        std::string operator()(const D::PointerEnded& e) {
            return e.cancelled ? "pointerEnded(true)" : "pointerEnded(false)";
        }
        std::string operator()(const D::ScrollBegan&) { return "scrollBegan"; }
        std::string operator()(const D::Scrolled& s) {
            return "scrolled(" + v(s.displacement) + "|" + v(s.velocity) + ")";
        }
        std::string operator()(const D::ScrollEnded&) { return "scrollEnded"; }
        std::string operator()(const D::PinchBegan&) { return "pinchBegan"; }
        std::string operator()(const D::Pinched& p) { return "pinched(" + n(p.magnification) + ")"; }
        std::string operator()(const D::PinchEnded& e) {
            return e.cancelled ? "pinchEnded(true)" : "pinchEnded(false)";
        }
        std::string operator()(const D::SwipeBegan& s) {
            return s.axis == SwipeAxis::horizontal ? "swipeBegan(horizontal)" : "swipeBegan(vertical)";
        }
        std::string operator()(const D::SwipeProgressed& p) {
            return "swipeProgressed(" + n(p.progress) + ")";
        }
        std::string operator()(const D::SwipeEnded& e) {
            return e.committed ? "swipeEnded(true)" : "swipeEnded(false)";
        }
        std::string operator()(const D::Click& c) { return std::string("click(") + b(c.button) + ")"; }
        std::string operator()(const D::DragBegan& g) {
            return g.origin == DragOrigin::announced ? "dragBegan(announced)" : "dragBegan(silentHold)";
        }
        std::string operator()(const D::DragEnded&) { return "dragEnded"; }
    };
    return std::visit(V{num, vec, button}, d.value);
}

std::string num(double v) {
    return fmt::format("{:.6f}", v);
}

struct Frame {
    double t;
    std::vector<TouchContact> contacts;
    std::vector<std::string> expected;
    bool cancel = false;
};

struct Scenario {
    const char* name;
    std::vector<Frame> frames;
};

TouchContact at(std::intptr_t id, double x, double y = 0) {
    return {id, {x, y}};
}

void run(GestureClassifier& c, const Scenario& s) {
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
        const Frame& f = s.frames[i];
        const auto decisions = f.cancel ? c.cancel(f.t) : c.update(f.contacts, f.t);
        std::vector<std::string> got;
        for (const auto& d : decisions)
            got.push_back(describe(d));
        EXPECT_EQ(got, f.expected) << s.name << ", frame " << i << " at " << f.t;
    }
}

TEST(GestureClassifierTest, TapsRevisionsAndHandOvers) {
    const Scenario scenarios[] = {
        {"one-finger tap",
         {{0, {at(1, 100)}, {"pointerBegan"}}, {0.2, {}, {"pointerEnded(false)", "click(left)"}}}},
        {"one finger held too long",
         {{0, {at(1, 100)}, {"pointerBegan"}}, {0.31, {}, {"pointerEnded(false)"}}}},
        {"one finger moved too far",
         {{0, {at(1, 100)}, {"pointerBegan"}},
          {0.1, {at(1, 110.5)}, {"pointerMoved(10.500000,0.000000)"}},
          {0.2, {at(1, 110.5)}, {}},
          {0.25, {}, {"pointerEnded(false)"}}}},
        {"two fingers 30 ms apart revise to an unannounced scroll that taps right",
         {{0, {at(1, 100)}, {"pointerBegan"}},
          {0.03, {at(1, 100), at(2, 150)}, {"pointerEnded(true)"}},
          {0.2, {}, {"click(right)"}}}},
        {"two fingers lifted too late",
         {{0, {at(1, 100)}, {"pointerBegan"}},
          {0.03, {at(1, 100), at(2, 150)}, {"pointerEnded(true)"}},
          {0.26, {}, {}}}},
        {"three fingers within the revision window tap middle",
         {{0, {at(1, 100)}, {"pointerBegan"}},
          {0.02, {at(1, 100), at(2, 150)}, {"pointerEnded(true)"}},
          {0.05, {at(1, 100), at(2, 150), at(3, 200)}, {}},
          {0.24, {}, {"click(middle)"}}}},
        {"a finger arriving late joins nothing",
         {{0, {at(1, 0)}, {"pointerBegan"}},
          {0.05, {at(1, 10)}, {"pointerMoved(10.000000,0.000000)"}},
          {0.08, {at(1, 10), at(2, 50, 50)}, {}},
          {0.1, {at(1, 12), at(2, 80, 80)}, {"pointerMoved(12.000000,0.000000)"}}}},
        {"a resting finger hands over to a new one, which taps; the resting finger starts nothing",
         {{0, {at(1, 0)}, {"pointerBegan"}},
          {0.1, {at(1, 0), at(2, 50)}, {"pointerEnded(true)", "pointerBegan"}},
          {0.2, {at(1, 0)}, {"pointerEnded(false)", "click(left)"}},
          {0.25, {at(1, 0)}, {}},
          {0.3, {}, {}}}},
        {"tap-and-drag cancelled",
         {{0, {at(1, 0)}, {"pointerBegan"}},
          {0.1, {}, {"pointerEnded(false)", "click(left)"}},
          {0.2, {at(2, 0)}, {"pointerBegan"}},
          {0.25, {at(2, 6)}, {"dragBegan(announced)", "pointerMoved(6.000000,0.000000)"}},
          {0.3, {}, {"dragEnded", "pointerEnded(true)"}, true},
          {0.35, {}, {}}}},
        {"a drag ends with its run and never taps",
         {{0, {at(1, 0)}, {"pointerBegan"}},
          {0.1, {}, {"pointerEnded(false)", "click(left)"}},
          {0.2, {at(2, 0)}, {"pointerBegan"}},
          {0.25, {at(2, 6)}, {"dragBegan(announced)", "pointerMoved(6.000000,0.000000)"}},
          {0.26, {at(2, 6)}, {}},
          {0.3, {}, {"dragEnded", "pointerEnded(false)"}}}},
    };
    for (const auto& s : scenarios) {
        GestureClassifier c;
        run(c, s);
    }
}

TEST(GestureClassifierTest, TapAndDragWindow) {
    GestureClassifier c;
    c.update(std::vector{at(1, 0)}, 0);
    c.update({}, 0.2);
    EXPECT_EQ(c.dragArmedUntilSeconds(), 0.2 + 0.17);
    c.update(std::vector{at(2, 0)}, 0.3);
    ASSERT_TRUE(c.run());
    EXPECT_TRUE(c.run()->isDragCandidate);
    EXPECT_FALSE(c.run()->isHoldDragCandidate);
    EXPECT_FALSE(c.dragArmedUntilSeconds()); // used up by the run start

    GestureClassifier late;
    late.update(std::vector{at(1, 0)}, 0);
    late.update({}, 0.2);
    late.update(std::vector{at(2, 0)}, 0.38);
    EXPECT_FALSE(late.run()->isDragCandidate);
    EXPECT_TRUE(late.run()->isHoldDragCandidate);
}

TEST(GestureClassifierTest, SwipeCommitsAtAQuarter) {
    struct Case {
        double travel;
        bool cancel;
        const char* progress;
        const char* end;
    };
    const Case cases[] = {
        {64, false, "swipeProgressed(-0.250000)", "swipeEnded(true)"},
        {62, false, "swipeProgressed(-0.240000)", "swipeEnded(false)"},
        {-64, false, "swipeProgressed(0.250000)", "swipeEnded(true)"},
        {64, true, "swipeProgressed(-0.250000)", "swipeEnded(false)"},
    };
    for (const auto& k : cases) {
        const double d = k.travel;
        const Scenario s{
            "swipe",
            {{0, {at(1, 0), at(2, 10), at(3, 20)}, {}},
             {0.05, {at(1, d), at(2, 10 + d), at(3, 20 + d)}, {"swipeBegan(horizontal)", k.progress}},
             {0.1, {}, {k.end}, k.cancel}}};
        GestureClassifier c;
        run(c, s);
    }
}

TEST(GestureClassifierTest, QueriesAndCancel) {
    GestureClassifier c;
    EXPECT_FALSE(c.currentMode());
    EXPECT_FALSE(c.isDragging());
    EXPECT_FALSE(c.isHoldDragMature(10));
    c.update(std::vector{at(1, 0)}, 1.0);
    EXPECT_EQ(c.currentMode(), GestureMode::pointer);
    EXPECT_FALSE(c.isHoldDragMature(1.69));
    EXPECT_TRUE(c.isHoldDragMature(1.7));
    EXPECT_TRUE(c.cancel(1.8) == std::vector{GestureDecision::pointerEnded(true)});
    EXPECT_TRUE(c.live().empty());
    EXPECT_FALSE(c.run());
    // After a cancel the still-held finger is new again.
    EXPECT_EQ(c.update(std::vector{at(1, 0)}, 1.9), std::vector{GestureDecision::pointerBegan()});
}

TEST(GestureClassifierTest, ThresholdsAreReadAtEachUse) {
    GestureClassifier c;
    c.thresholds.singleTapMaximumSeconds = 0.5;
    c.update(std::vector{at(1, 0)}, 0);
    EXPECT_EQ(c.update({}, 0.45).back(), GestureDecision::click(MouseButton::left));
}

TEST(GestureClassifierStepTest, PointerDrags) {
    const Scenario scenarios[] = {
        {"tap-and-drag confirms at 6 pt",
         {{0, {at(1, 0)}, {"pointerBegan"}},
          {0.1, {}, {"pointerEnded(false)", "click(left)"}},
          {0.2, {at(2, 0)}, {"pointerBegan"}},
          {0.22, {at(2, 5.9)}, {"pointerMoved(5.900000,0.000000)"}},
          {0.24, {at(2, 6)}, {"dragBegan(announced)", "pointerMoved(6.000000,0.000000)"}},
          {0.26, {at(2, 6)}, {}},
          {0.28, {at(2, 20)}, {"pointerMoved(20.000000,0.000000)"}}}},
        {"hold then move starts a silent drag",
         {{0, {at(1, 0)}, {"pointerBegan"}},
          {0.75, {at(1, 3)}, {"pointerMoved(3.000000,0.000000)"}},
          {0.8, {at(1, 6)}, {"dragBegan(silentHold)", "pointerMoved(6.000000,0.000000)"}},
          {0.9, {}, {"dragEnded", "pointerEnded(false)"}}}},
        {"moving before the hold delay drops the hold candidacy",
         {{0, {at(1, 0)}, {"pointerBegan"}},
          {0.5, {at(1, 6)}, {"pointerMoved(6.000000,0.000000)"}},
          {0.6, {at(1, 0)}, {"pointerMoved(0.000000,0.000000)"}},
          {0.9, {at(1, 12)}, {"pointerMoved(12.000000,0.000000)"}}}},
        {"a small move before the delay keeps the candidacy",
         {{0, {at(1, 0)}, {"pointerBegan"}},
          {0.5, {at(1, 3)}, {"pointerMoved(3.000000,0.000000)"}},
          {0.9, {at(1, 0, 7)}, {"dragBegan(silentHold)", "pointerMoved(0.000000,7.000000)"}}}},
    };
    for (const auto& s : scenarios) {
        GestureClassifier c;
        run(c, s);
    }
}

// The run's scroll filter starts at the run's first frame with zero displacement.
std::vector<double> smoothedScroll(const std::vector<std::pair<double, double>>& samples) {
    OneEuroFilter f;
    f.filter(0, 0);
    std::vector<double> out;
    for (auto [value, dt] : samples)
        out.push_back(f.filter(value, dt));
    return out;
}

std::string scrolledX(double x, double vx) {
    return "scrolled(" + num(x) + ",0.000000|" + num(vx) + ",0.000000)";
}

TEST(GestureClassifierStepTest, TwoFingerScrollOrPinch) {
    const double waited = smoothedScroll({{4, 0.04}})[0];
    const auto caughtUp = smoothedScroll({{4, 0.02}, {4, 0.02}});
    const std::string pinchAt109 = "pinched(" + num(std::log(109.0 / 108.0)) + ")";
    const Scenario scenarios[] = {
        {"spread without travel locks a pinch",
         {{0, {at(1, 0), at(2, 100)}, {}},
          {0.02, {at(1, -4.5), at(2, 104.5)}, {"pinchBegan", pinchAt109}},
          {0.04, {at(1, -4), at(2, 104)}, {"pinched(0.000000)"}}, // back on the locked base
          {0.06, {at(1, -4), at(2, 104)}, {}},
          {0.08, {at(1, 0), at(2, 100)}, {"pinched(" + num(std::log(100.0 / 108.0)) + ")"}},
          {0.1, {}, {"pinchEnded(false)"}}}},
        {"a pinch locked by narrowing",
         {{0, {at(1, 0), at(2, 100)}, {}},
          {0.02, {at(1, 5), at(2, 95)}, {"pinchBegan", "pinched(" + num(std::log(90.0 / 92.0)) + ")"}}}},
        {"spread faster than travel but under the lock waits",
         {{0, {at(1, 0), at(2, 100)}, {}},
          {0.02, {at(1, -0.5), at(2, 104.5)}, {}}, // spread 5, travel 2 × 1.5 = 3
          {0.04, {at(1, 1.5), at(2, 106.5)}, {"scrollBegan", scrolledX(waited, waited / 0.04)}}}},
        {"travel catching up makes a scroll, which then stays a scroll",
         {{0, {at(1, 0), at(2, 100)}, {}},
          {0.02, {at(1, 1.5), at(2, 106.5)}, {"scrollBegan", scrolledX(caughtUp[0], caughtUp[0] / 0.02)}},
          {0.04, {at(1, -13.5), at(2, 121.5)}, {scrolledX(caughtUp[1], caughtUp[1] / 0.04)}}, // spread +30
          {0.06, {}, {"scrollEnded"}}}},
        {"two still fingers lifted together tap right",
         {{0, {at(1, 0), at(2, 100)}, {}}, {0.1, {}, {"click(right)"}}}},
    };
    for (const auto& s : scenarios) {
        GestureClassifier c;
        run(c, s);
    }
}

TEST(GestureClassifierStepTest, ScrollIsSmoothed) {
    GestureClassifier c;
    c.update(std::vector{at(1, 0), at(2, 50)}, 0);
    c.update(std::vector{at(1, 0, 10), at(2, 50, 10)}, 0.016);
    const auto decisions = c.update(std::vector{at(1, 0, 20), at(2, 50, 20)}, 0.032);
    ASSERT_EQ(decisions.size(), 1u);
    const auto& scrolled = std::get<GestureDecision::Scrolled>(decisions[0].value);
    const double expected = smoothedScroll({{10, 0.016}, {20, 0.016}})[1];
    EXPECT_NEAR(scrolled.displacement.y, expected, 1e-12);
    EXPECT_LT(scrolled.displacement.y, 20);
    EXPECT_EQ(scrolled.displacement.x, 0.0);
    // The window's anchor is the first frame's sample at 0 ms.
    EXPECT_NEAR(scrolled.velocity.y, expected / 0.032, 1e-9);
}

TEST(GestureClassifierStepTest, SwipeAxisLock) {
    struct Case {
        Vec2 travel;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{-20, 3}, {"swipeBegan(horizontal)", "swipeProgressed(0.030000)"}},
        {{10, 9}, {}}, // 13.45 pt, under the lock
        {{12, 8}, {}}, // neither axis dominates
        {{0, 30}, {"swipeBegan(vertical)", "swipeProgressed(0.080000)"}},
        {{0, -14}, {"swipeBegan(vertical)"}}, // locked with no progress yet
    };
    for (const auto& k : cases) {
        const Vec2 d = k.travel;
        const Scenario s{"swipe axis",
                         {{0, {at(1, 0), at(2, 10), at(3, 20)}, {}},
                          {0.05, {at(1, d.x, d.y), at(2, 10 + d.x, d.y), at(3, 20 + d.x, d.y)}, k.expected}}};
        GestureClassifier c;
        run(c, s);
    }
}

TEST(GestureClassifierTest, EqualDecisionsHashAlike) {
    const std::hash<GestureDecision> h;
    EXPECT_EQ(GestureDecision::pinched(0.0), GestureDecision::pinched(-0.0));
    EXPECT_EQ(h(GestureDecision::pinched(0.0)), h(GestureDecision::pinched(-0.0)));
    EXPECT_EQ(h(GestureDecision::scrolled({-0.0, 1}, {2, 0.0})),
              h(GestureDecision::scrolled({0.0, 1}, {2, -0.0})));
    EXPECT_NE(GestureDecision::pointerEnded(true), GestureDecision::pointerEnded(false));
}

} // namespace
} // namespace velto
