#include "tests/support/XTestKeyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace velto::test {

XTestKeyboard::XTestKeyboard(const std::string& displayName)
    : display_(XOpenDisplay(displayName.c_str())) {}

XTestKeyboard::~XTestKeyboard() {
    if (display_) XCloseDisplay(display_);
}

void XTestKeyboard::set(unsigned long keysym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, CurrentTime);
    XSync(display_, False);
}

void XTestKeyboard::chord(const std::vector<unsigned long>& held, unsigned long key) {
    for (const auto sym : held)
        set(sym, true);
    set(key, true);
    set(key, false);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        set(*it, false);
}

void XTestKeyboard::type(std::string_view text) {
    // Latin-1 keysyms are the characters' own codes.
    for (const char c : text)
        chord({}, static_cast<unsigned char>(c));
}

void XTestKeyboard::click(int x, int y) {
    pointAt(x, y);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
}

void XTestKeyboard::pointAt(int x, int y) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    XSync(display_, False);
}

} // namespace velto::test
