// The settings window moved by its backdrop on a desktop with a window manager (openbox), with real presses,
// moves and releases through XTest, as a mouse, a touchpad's tap or the phone's tap make them.

#include "tests/VeltoMac/settings/SettingsFixture.h"
#include "tests/support/OpenboxWindowManager.h"
#include "tests/support/XTestPointer.h"

#include <QGuiApplication>
#include <QStyleHints>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Tab = VeltoSettingsView::Tab;
using test::PointerStep;
using test::XTestPointer;

class SettingsWindowMoveTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::appDisplay().empty()) manager_ = new test::OpenboxWindowManager(test::appDisplay());
    }
    static void TearDownTestSuite() {
        delete manager_;
        manager_ = nullptr;
    }
    void SetUp() override {
        VELTO_REQUIRE_DISPLAY();
        ASSERT_TRUE(manager_->isRunning()) << manager_->failure();
    }
    static void run(XTestPointer& pointer, std::vector<PointerStep> steps) {
        pointer.send(std::move(steps));
        ASSERT_TRUE(test::spinUntil([&] { return pointer.sent(); }, 20000));
    }

private:
    static inline test::OpenboxWindowManager* manager_ = nullptr;
};

TEST_F(SettingsWindowMoveTest, AClickOnTheBackdropLeavesTheWindowAndADragMovesIt) {
    test::SettingsFixture f;
    f.open(Tab::general);
    QQuickView& view = f.view();
    ASSERT_TRUE(test::spinUntil([&] { return view.isActive(); }, 20000));
    f.settle(200);
    const QPoint start = view.position();
    // Beside the card, on the backdrop.
    const QPoint spot = view.mapToGlobal(QPoint(30, view.height() / 2));

    // Pressed and let go at once, as a tap is: the window stays, and does not follow the pointer after.
    XTestPointer tap(test::appDisplay(), std::chrono::milliseconds(0));
    run(tap, {{PointerStep::Kind::move, spot.x(), spot.y()},
              {PointerStep::Kind::press},
              {PointerStep::Kind::release}});
    f.settle(100);
    XTestPointer hand(test::appDisplay());
    auto away = XTestPointer::glide(spot.x(), spot.y(), spot.x() + 160, spot.y() + 120);
    run(hand, away);
    EXPECT_FALSE(test::spinUntil([&] { return view.position() != start; }, 1000))
        << "the window followed the pointer to " << view.position().x() << ", " << view.position().y();
    // A click where the pointer is now ends a window move left running, so that the drag below starts
    // from a window at rest whatever happened above.
    run(hand, {{PointerStep::Kind::press}, {PointerStep::Kind::release}});
    f.settle(100);
    const QPoint rest = view.position();
    const QPoint from = view.mapToGlobal(QPoint(30, view.height() / 2));

    // Held and moved: the window goes with the pointer, from where the move began, once past the drag
    // distance.
    run(hand, XTestPointer::drag(from.x(), from.y(), from.x() + 120, from.y() + 80));
    const int slack = QGuiApplication::styleHints()->startDragDistance() + 4;
    EXPECT_TRUE(test::spinUntil(
        [&] {
            const QPoint moved = view.position() - rest;
            return moved.x() <= 124 && moved.x() >= 120 - slack && moved.y() <= 84 && moved.y() >= 80 - slack;
        },
        5000))
        << "moved by " << (view.position() - rest).x() << ", " << (view.position() - rest).y();
}

} // namespace
} // namespace velto
