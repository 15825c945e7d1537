#include "tests/support/X11AppWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velto::test {

X11AppWindow::X11AppWindow(const std::string& displayName, const Options& options)
    : display_(XOpenDisplay(displayName.c_str())) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 200, 150, 0, 0, 0xffffff);
    if (options.pid)
        XChangeProperty(display_, window_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&*options.pid), 1);
    if (options.wmClass) {
        XClassHint hint{const_cast<char*>(options.wmClass->first.c_str()),
                        const_cast<char*>(options.wmClass->second.c_str())};
        XSetClassHint(display_, window_, &hint);
    }
    if (options.gtkApplicationID)
        XChangeProperty(display_, window_, atom("_GTK_APPLICATION_ID"), atom("UTF8_STRING"), 8,
                        PropModeReplace,
                        reinterpret_cast<const unsigned char*>(options.gtkApplicationID->c_str()),
                        int(options.gtkApplicationID->size()));
    if (options.dock) {
        const Atom dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
        XChangeProperty(display_, window_, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&dock), 1);
    }
    XMapWindow(display_, window_);
    XSync(display_, False);
}

X11AppWindow::~X11AppWindow() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

void X11AppWindow::activate() {
    if (!display_) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display_, False);
}

unsigned long X11AppWindow::atom(const char* name) {
    return XInternAtom(display_, name, False);
}

} // namespace velto::test
