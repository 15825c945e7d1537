#pragma once

// Key presses and clicks from outside the program, as a keyboard and a mouse make them: sent through XTest
// on a display, each one seen by the X server before the call returns.

#include <string>
#include <string_view>
#include <vector>

typedef struct _XDisplay Display;

namespace velto::test {

class XTestKeyboard {
public:
    explicit XTestKeyboard(const std::string& displayName);
    ~XTestKeyboard();
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    bool isOpen() const { return display_ != nullptr; }
    // The key of an X keysym (XK_a, XK_Shift_L) down or up.
    void set(unsigned long keysym, bool down);
    // The held keys go down in order, the key is pressed and released, and the held keys come up.
    void chord(const std::vector<unsigned long>& held, unsigned long key);
    // Each character of lower-case letters and digits, pressed and released in turn.
    void type(std::string_view text);
    void click(int x, int y);
    // The wheel turned `notches` notches there: negative up (towards the start), positive down.
    void wheel(int x, int y, int notches);
    // Moves the pointer there: into a window, it keeps the keyboard without a window manager.
    void pointAt(int x, int y);

private:
    Display* display_;
};

} // namespace velto::test
