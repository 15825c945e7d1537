#include "VeltoMac/app/ScreenArea.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <vector>
// clang-format off
// Xlib last: its macros break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

namespace velto {

namespace {

Display* qtDisplay() {
    if (QGuiApplication::platformName() != "xcb") return nullptr;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// A CARDINAL or WINDOW list property of `window`; empty where it has none.
std::vector<long> listProperty(Display* display, Window window, const char* name, Atom type, long most) {
    std::vector<long> values;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, most, False, type, &actual,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const auto* items = reinterpret_cast<const long*>(data);
        values.assign(items, items + count);
    }
    if (data) XFree(data);
    return values;
}

// The screen's rectangle in the X server's pixels: Qt keeps a screen's origin and scales what lies beyond.
QRect nativeGeometry(const QScreen& screen) {
    const QRect logical = screen.geometry();
    const qreal ratio = screen.devicePixelRatio();
    return {logical.topLeft(), QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio))};
}

QRect toLogical(const QScreen& screen, const QRect& native) {
    const QPoint origin = screen.geometry().topLeft();
    const qreal ratio = screen.devicePixelRatio();
    const QPoint topLeft = origin + (native.topLeft() - origin) / ratio;
    return {topLeft, QSize(int(native.width() / ratio), int(native.height() / ratio))};
}

} // namespace

QRect workArea(const QScreen& screen) {
    const QRect available = screen.availableGeometry();
    Display* display = qtDisplay();
    if (!display) return available;
    const Window root = DefaultRootWindow(display);
    const int rootWidth = DisplayWidth(display, DefaultScreen(display));
    const int rootHeight = DisplayHeight(display, DefaultScreen(display));
    const QRect monitor = nativeGeometry(screen);
    const QPoint origin = screen.geometry().topLeft();
    const qreal ratio = screen.devicePixelRatio();
    QRect free(origin + (available.topLeft() - origin) * ratio,
               QSize(qRound(available.width() * ratio), qRound(available.height() * ratio)));

    // The windows a window manager keeps; without one, the root window's children.
    std::vector<long> windows = listProperty(display, root, "_NET_CLIENT_LIST", XA_WINDOW, 4096);
    if (windows.empty()) {
        Window parent = 0, unused = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, root, &unused, &parent, &children, &count))
            for (unsigned int i = 0; i < count; ++i) {
                // Only a dock on screen reserves its edge.
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(display, children[i], &attributes) &&
                    attributes.map_state == IsViewable)
                    windows.push_back(long(children[i]));
            }
        if (children) XFree(children);
    }
    for (const long window : windows) {
        // Left, right, top, bottom, then the span of each along its edge; the older property spans the edge.
        std::vector<long> strut =
            listProperty(display, Window(window), "_NET_WM_STRUT_PARTIAL", XA_CARDINAL, 12);
        if (strut.size() != 12) {
            strut = listProperty(display, Window(window), "_NET_WM_STRUT", XA_CARDINAL, 4);
            if (strut.size() != 4) continue;
            strut.insert(strut.end(),
                         {0, rootHeight - 1, 0, rootHeight - 1, 0, rootWidth - 1, 0, rootWidth - 1});
        }
        const auto span = [](long start, long end) { return int(std::max(0L, end - start + 1)); };
        const QRect left(0, int(strut[4]), int(strut[0]), span(strut[4], strut[5]));
        const QRect right(rootWidth - int(strut[1]), int(strut[6]), int(strut[1]), span(strut[6], strut[7]));
        const QRect top(int(strut[8]), 0, span(strut[8], strut[9]), int(strut[2]));
        const QRect bottom(int(strut[10]), rootHeight - int(strut[3]), span(strut[10], strut[11]),
                           int(strut[3]));
        // What a dock reserves counts on the monitor it lies on.
        if (left.intersects(monitor)) free.setLeft(std::max(free.left(), left.right() + 1));
        if (right.intersects(monitor)) free.setRight(std::min(free.right(), right.left() - 1));
        if (top.intersects(monitor)) free.setTop(std::max(free.top(), top.bottom() + 1));
        if (bottom.intersects(monitor)) free.setBottom(std::min(free.bottom(), bottom.top() - 1));
    }
    // Docks that leave nothing are taken for a mistake.
    return free.isEmpty() ? available : toLogical(screen, free);
}

QPoint fromDevicePixels(QPoint native) {
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (!nativeGeometry(*screen).contains(native)) continue;
        const QPoint origin = screen->geometry().topLeft();
        return origin + (native - origin) / screen->devicePixelRatio();
    }
    return native;
}

} // namespace velto
