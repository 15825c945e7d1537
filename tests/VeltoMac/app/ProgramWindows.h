#pragma once

// The real program's windows on the test's display, as a window manager sees them: found by title, and asked
// whether the thread that handles their events still answers.
//
// Xlib's macros break gtest's and Qt's headers: include this last.

#include <X11/Xlib.h>
#include <chrono>
#include <poll.h>
#include <string>
#include <vector>

namespace velto::test {

// The first window titled `name` below the root, or 0.
inline Window windowNamed(Display* display, const std::string& name) {
    std::vector<Window> unlisted{DefaultRootWindow(display)};
    while (!unlisted.empty()) {
        const Window window = unlisted.back();
        unlisted.pop_back();
        char* title = nullptr;
        if (XFetchName(display, window, &title) && title) {
            const bool found = name == title;
            XFree(title);
            if (found) return window;
        }
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count)) {
            unlisted.insert(unlisted.end(), children, children + count);
            if (children) XFree(children);
        }
    }
    return 0;
}

// Whether `window` answers a window manager's _NET_WM_PING within `ms`: the answer comes from the thread that
// handles the window's events, so a GUI thread that is held does not give it.
inline bool answersPing(Display* display, Window window, int ms) {
    const Window root = DefaultRootWindow(display);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    // The answer is sent to the root window, to whoever listens to its structure.
    XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(ping);
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = long(window);
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        while (XPending(display)) {
            XEvent answer{};
            XNextEvent(display, &answer);
            if (answer.type == ClientMessage && answer.xclient.message_type == protocols &&
                Atom(answer.xclient.data.l[0]) == ping && Window(answer.xclient.data.l[2]) == window)
                return true;
        }
        pollfd wait{ConnectionNumber(display), POLLIN, 0};
        ::poll(&wait, 1, 100);
    }
    return false;
}

} // namespace velto::test
