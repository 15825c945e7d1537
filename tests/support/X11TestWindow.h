#pragma once

// A full-screen window on its own connection to an X server that records the pointer and key events it
// receives, for tests that check what reached the display.

#include "VeltoCore/base/InputModel.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct _XDisplay;

namespace velto::test {

// The X protocol's event codes, for tests that compare events without including Xlib, whose macros (Status,
// Bool, None) clash with other headers.
inline constexpr int kKeyPress = 2;
inline constexpr int kKeyRelease = 3;
inline constexpr int kButtonPress = 4;
inline constexpr int kButtonRelease = 5;
inline constexpr int kMotionNotify = 6;

// One event the window saw, reduced to what tests compare.
struct SeenEvent {
    int type;        // ButtonPress, ButtonRelease, KeyPress, KeyRelease or MotionNotify
    unsigned detail; // the button number, the key's keysym, or 0 for motion
    int x = 0;
    int y = 0;
    unsigned state = 0;
};

class X11TestWindow {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        // Takes the keyboard focus and records key presses and releases.
        bool keys = true;
        // Records motion while a button is held.
        bool drags = false;
    };

    // Maps the window (bounded wait); isReady() tells whether that worked.
    explicit X11TestWindow(const std::string& displayName, Options options);
    explicit X11TestWindow(const std::string& displayName)
        : X11TestWindow(displayName, Options{}) {}
    ~X11TestWindow();
    X11TestWindow(const X11TestWindow&) = delete;
    X11TestWindow& operator=(const X11TestWindow&) = delete;

    bool isReady() const { return display_ && mapped_; }
    _XDisplay* display() const { return display_; }

    // Where another client sees the pointer, and the key and button mask the server reports with it.
    struct PointerState {
        Vec2 at;
        unsigned mask = 0;
    };
    PointerState pointerState() const;
    Vec2 pointer() const;

    // Events until `count` button or key events have arrived or the bounded wait runs out; drags are
    // recorded in between but not counted.
    std::vector<SeenEvent> collect(size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    // Whatever else arrives within a short wait: for checking that nothing was posted.
    std::vector<SeenEvent> drain();

private:
    bool waitForMap();

    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    bool mapped_ = false;
};

} // namespace velto::test
