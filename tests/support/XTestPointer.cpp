/*
 * Plays a list of pointer steps through XTest from a worker thread, so the caller's thread stays
 * free to run its event loop. The constructor only probes the display; each send() opens a fresh
 * connection on its worker. glide() and drag() build step lists for send(). One worker exists at a
 * time, and both a new send() and the destructor wait for it.
 */
#include "tests/support/XTestPointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace velto::test {

XTestPointer::XTestPointer(const std::string& displayName, std::chrono::milliseconds pace)
    : pace_(pace) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (Display* display = XOpenDisplay(displayName.c_str())) {
        // The name is kept only when the display opens and has XTest, which is how isOpen() covers
        // both.
        if (XTestQueryExtension(display, &event, &error, &major, &minor)) displayName_ = displayName;
        XCloseDisplay(display);
    }
}

XTestPointer::~XTestPointer() {
    // The worker uses this object's members, so it has to end before they go; destruction blocks
    // until the remaining steps are through.
    finish();
}

void XTestPointer::finish() {
    if (worker_.joinable()) worker_.join();
}

void XTestPointer::send(std::vector<PointerStep> steps) {
    // Assigning to a std::thread that is still joinable ends the program. Joining first also keeps
    // the old worker from setting sent_ after it is cleared below.
    finish();
    sent_ = false;
    // A connection of the worker's own: Xlib connections are not shared between threads here.
    worker_ = std::thread([this, steps = std::move(steps)] {
        Display* display = XOpenDisplay(displayName_.c_str());
        if (display) {
            for (const auto& step : steps) {
                switch (step.kind) {
                case PointerStep::Kind::move:
                    XTestFakeMotionEvent(display, DefaultScreen(display), step.x, step.y, CurrentTime);
                    break;
                case PointerStep::Kind::press:
                case PointerStep::Kind::release:
                    XTestFakeButtonEvent(display, 1, step.kind == PointerStep::Kind::press ? True : False,
                                         CurrentTime);
                    break;
                case PointerStep::Kind::wait:
                    // 2000 sleeps of 5 ms make the 10 seconds. After that the next steps go out
                    // regardless, and a wait without a condition passes at once.
                    for (int i = 0; i < 2000 && step.until && !step.until(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    break;
                }
                // Without this the event could sit in Xlib's buffer through the pause and arrive
                // together with the next one.
                XSync(display, False);
                std::this_thread::sleep_for(pace_);
            }
            XCloseDisplay(display);
        }
        sent_ = true;
    });
}

std::vector<PointerStep> XTestPointer::glide(int fromX, int fromY, int toX, int toY, int moves) {
    std::vector<PointerStep> out;
    // Starts at 1 because the pointer is taken to be at the start already. Multiplying before
    // dividing lands the last move exactly on the target: 0 to 10 in 4 moves gives 2, 5, 7, 10.
    for (int i = 1; i <= moves; ++i)
        out.push_back(
            {PointerStep::Kind::move, fromX + (toX - fromX) * i / moves, fromY + (toY - fromY) * i / moves});
    return out;
}

std::vector<PointerStep> XTestPointer::drag(int fromX, int fromY, int toX, int toY, int moves) {
    // A press has no coordinates and lands wherever the pointer is, hence the move before it.
    std::vector<PointerStep> out{{PointerStep::Kind::move, fromX, fromY}, {PointerStep::Kind::press}};
    for (const auto& step : glide(fromX, fromY, toX, toY, moves))
        out.push_back(step);
    out.push_back({PointerStep::Kind::release});
    return out;
}

} // namespace velto::test
