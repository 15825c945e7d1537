/*
 * Fakes keys, buttons and pointer moves through XTest on one connection, held from construction to
 * destruction. Typing is built from chords and chords from single key changes, while clicks and
 * wheel turns place the pointer first. Each call ends in a round trip to the server, which keeps
 * its events ahead of whatever the test does next. The sending calls need an open display, so
 * isOpen() is checked first.
 */
#include "tests/support/XTestKeyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <cstdlib>

namespace velto::test {

XTestKeyboard::XTestKeyboard(const std::string& displayName)
    : display_(XOpenDisplay(displayName.c_str())) {}

XTestKeyboard::~XTestKeyboard() {
    if (display_) XCloseDisplay(display_);
}

void XTestKeyboard::set(unsigned long keysym, bool down) {
    // XTest takes keycodes, so the keysym goes through the current keyboard mapping. A keycode
    // carries no Shift: XK_A presses the same key as XK_a, and a capital needs Shift held in a
    // chord.
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, CurrentTime);
    XSync(display_, False);
}

void XTestKeyboard::chord(const std::vector<unsigned long>& held, unsigned long key) {
    for (const auto sym : held)
        set(sym, true);
    set(key, true);
    set(key, false);
    // Released in reverse, as nested holds: Control and Shift with a end in a up, Shift up,
    // Control up.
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

void XTestKeyboard::wheel(int x, int y, int notches) {
    pointAt(x, y);
    // X's buttons 4 and 5 are the wheel's notches up and down.
    const unsigned button = notches < 0 ? 4 : 5;
    // -3 sends three press and release pairs of button 4; 0 only moves the pointer.
    for (int i = 0; i < std::abs(notches); ++i) {
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
    XSync(display_, False);
}

void XTestKeyboard::pointAt(int x, int y) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    XSync(display_, False);
}

} // namespace velto::test
