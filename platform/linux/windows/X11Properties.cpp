#include "platform/linux/windows/X11Properties.h"

#include <X11/Xatom.h>
// The display's exit handler, and Xlib's default one, to tell a connection nobody gave one.
#include <X11/Xlibint.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace velto::x11 {

int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

namespace {

std::atomic<bool> lost{false};
std::atomic<void (*)(Display*)> unownedLoss{nullptr};

} // namespace

void stopInOrderWhenLost(Display* display, std::atomic<bool>* lostHere) {
    XSetIOErrorExitHandler(
        display,
        [](Display* lostDisplay, void* here) {
            lost = true;
            if (here) *static_cast<std::atomic<bool>*>(here) = true;
            // Xlib locks the connection for this thread before it comes here, for the exit it would make:
            // this one goes on, so the lock is let go, and a call on it from any thread fails at once.
            XUnlockDisplay(lostDisplay);
            ::kill(::getpid(), SIGTERM);
        },
        lostHere);
}

void noteServerLoss(void (*unowned)(Display*)) {
    unownedLoss = unowned;
    XSetIOErrorHandler([](Display* display) {
        if (!lost.exchange(true)) std::fputs("the X server went away\n", stderr);
        // Xlib's own exit handler is exit(1).
        if (const auto answer = unownedLoss.load(); answer && display->exit_handler == _XDefaultIOErrorExit)
            answer(display);
        return 0;
    });
}

bool serverLost() {
    return lost;
}

Display* openDisplay(const std::string& name, std::atomic<bool>* lostHere) {
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display) stopInOrderWhenLost(display, lostHere);
    return display;
}

std::vector<unsigned long> cardinals(Display* display, Window window, const char* property, Atom type) {
    std::vector<unsigned long> out;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom atom = XInternAtom(display, property, False);
    if (XGetWindowProperty(display, window, atom, 0, 4096, False, type, &actualType, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
}

std::optional<std::string> text(Display* display, Window window, const char* property) {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom atom = XInternAtom(display, property, False);
    std::optional<std::string> out;
    if (XGetWindowProperty(display, window, atom, 0, 1024, False, AnyPropertyType, &actualType, &format,
                           &count, &after, &data) == Success &&
        data && format == 8 && count > 0) {
        const auto* chars = reinterpret_cast<const char*>(data);
        out = std::string(chars, strnlen(chars, count));
        if (out->empty()) out.reset();
    }
    if (data) XFree(data);
    return out;
}

} // namespace velto::x11
