#include "VeltoMac/app/PointerHalo.h"

#include "tests/VeltoMac/app/AppTestEnvironment.h"

#include <QWindow>
#include <gtest/gtest.h>

// Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace velto {
namespace {

// How the X server sees the halo's window.
struct XView {
    explicit XView(const std::string& display)
        : dpy(XOpenDisplay(display.c_str())) {}
    ~XView() {
        if (dpy) XCloseDisplay(dpy);
    }
    QPoint rootPosition(Window w) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        return {x, y};
    }
    bool mapped(Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
    }
    bool overrideRedirect(Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy, w, &a) && a.override_redirect;
    }
    int inputRectangles(Window w) {
        int count = -1, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(dpy, w, ShapeInput, &count, &ordering);
        if (rects) XFree(rects);
        return count;
    }
    Display* dpy;
};

TEST(PointerHaloTest, FollowsTheAimAndHidesWithoutOne) {
    VELTO_REQUIRE_DISPLAY();
    std::optional<PointerPosting::AimSnapshot> aim;
    int calls = 0;
    PointerHalo halo;
    EXPECT_FALSE(halo.panel().isVisible()); // nothing shows before an aim
    halo.attach([&] {
        ++calls;
        return aim;
    });
    // Without an aim nothing ticks: the program sleeps.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(halo.isTicking());
    test::spin(100);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(halo.panel().isVisible());

    XView x(test::appDisplay());
    ASSERT_TRUE(x.dpy);
    const Window window = Window(halo.panel().winId());
    struct Step {
        Vec2 point;
        QPoint origin;
    };
    // An aim wakes it; then it follows on every refresh, centred on the point in the desktop's
    // top-left-origin pixels, corner included.
    aim = PointerPosting::AimSnapshot{{640, 400}, 0};
    halo.wake();
    EXPECT_TRUE(halo.isTicking());
    for (const Step& s :
         {Step{{640, 400}, {626, 386}}, Step{{0, 0}, {-14, -14}}, Step{{1279.4, 10}, {1265, -4}}}) {
        aim = PointerPosting::AimSnapshot{s.point, 5'000'000'000}; // an old aim still shows
        EXPECT_TRUE(test::spinUntil([&] { return x.mapped(window) && x.rootPosition(window) == s.origin; }))
            << s.point.x << "," << s.point.y << " at " << x.rootPosition(window).x() << ","
            << x.rootPosition(window).y();
    }
    EXPECT_TRUE(x.overrideRedirect(window));
    EXPECT_EQ(x.inputRectangles(window), 0); // clicks pass through
    EXPECT_EQ(halo.panel().size(), QSize(28, 28));

    // The aim goes: the ring hides and the tick stops until the next wake finds one.
    aim.reset();
    EXPECT_TRUE(test::spinUntil([&] { return !x.mapped(window); }));
    EXPECT_FALSE(halo.isTicking());
    const int asleep = calls;
    test::spin(100);
    EXPECT_EQ(calls, asleep);
    halo.wake();
    EXPECT_FALSE(halo.isTicking());
    aim = PointerPosting::AimSnapshot{{100, 100}, 0};
    halo.wake();
    EXPECT_TRUE(test::spinUntil([&] { return x.mapped(window); }));

    // Attaching again replaces the closure; one tick source stays, and it stops without an aim.
    int second = 0;
    halo.attach([&] {
        ++second;
        return std::optional<PointerPosting::AimSnapshot>();
    });
    const int firstBefore = calls;
    EXPECT_TRUE(test::spinUntil([&] { return !x.mapped(window); }));
    EXPECT_FALSE(halo.isTicking());
    EXPECT_EQ(calls, firstBefore);
    EXPECT_EQ(second, 1);
}

} // namespace
} // namespace velto
