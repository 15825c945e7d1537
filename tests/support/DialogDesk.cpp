#include "tests/support/DialogDesk.h"

#include "tests/support/XTestKeyboard.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <thread>
// clang-format off
// Xlib last: its macros (None, Bool) break gtest's templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

namespace velto::test {

namespace {

using namespace std::chrono_literals;

// The title of a top-level window; empty when it has none.
std::string titleOf(Display* display, Window window) {
    std::string title;
    XTextProperty property{};
    if (XGetWMName(display, window, &property) && property.value) {
        title.assign(reinterpret_cast<const char*>(property.value), property.nitems);
        XFree(property.value);
    }
    return title;
}

// The viewable top-level windows whose title holds `title`.
std::vector<Window> windowsTitled(Display* display, std::string_view title) {
    std::vector<Window> found;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        if (titleOf(display, children[i]).find(title) != std::string::npos) found.push_back(children[i]);
    }
    if (children) XFree(children);
    return found;
}

// A window the service closes while it is being looked at (a dialog answered a moment before) is no failure
// of the test, and the calls on it simply find nothing: Xlib's default handler would end the process.
int ignoreGoneWindows(Display*, XErrorEvent*) {
    return 0;
}

} // namespace

DialogDesk::DialogDesk(const char* displayVariable) {
    const char* name = std::getenv(displayVariable);
    if (name) displayName_ = name;
    if (name) display_ = XOpenDisplay(name);
    if (display_) XSetErrorHandler(ignoreGoneWindows);
}

DialogDesk::~DialogDesk() {
    if (display_) XCloseDisplay(display_);
}

int DialogDesk::shown(std::string_view title) {
    if (!display_) return 0;
    XSync(display_, False);
    return int(windowsTitled(display_, title).size());
}

unsigned long DialogDesk::focused(std::string_view title, int milliseconds) {
    if (!display_) return 0;
    std::vector<Window> windows;
    for (int waited = 0; waited <= milliseconds; waited += 50) {
        XSync(display_, False);
        windows = windowsTitled(display_, title);
        if (!windows.empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    if (windows.empty()) return 0;
    // Let it settle: the dialog takes the keyboard once it is shown.
    std::this_thread::sleep_for(300ms);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, windows.front(), &attributes);
    XTestKeyboard keyboard(displayName_);
    if (!keyboard.isOpen()) return 0;
    // Without a window manager the window under the pointer has the keyboard.
    keyboard.pointAt(attributes.x + attributes.width / 2, attributes.y + 5);
    XSetInputFocus(display_, windows.front(), RevertToParent, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(100ms);
    return windows.front();
}

bool DialogDesk::answer(std::string_view title, std::string_view typed, int milliseconds) {
    if (!focused(title, milliseconds)) return false;
    XTestKeyboard keyboard(displayName_);
    if (!typed.empty()) keyboard.type(typed);
    keyboard.chord({}, XK_Return);
    return true;
}

bool DialogDesk::press(std::string_view title, const std::vector<Chord>& keys, int milliseconds) {
    if (!focused(title, milliseconds)) return false;
    XTestKeyboard keyboard(displayName_);
    for (const auto& chord : keys) {
        keyboard.chord(chord.held, chord.key);
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

bool DialogDesk::clickFromBottomRight(std::string_view title, int left, int up, int milliseconds) {
    const Window window = focused(title, milliseconds);
    if (!window) return false;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    XTestKeyboard pointer(displayName_);
    pointer.click(attributes.x + attributes.width - left, attributes.y + attributes.height - up);
    return true;
}

bool DialogDesk::photograph(std::string_view title, const std::string& png) {
    if (!display_) return false;
    XSync(display_, False);
    // The window titled so, or the whole screen where there is none.
    const auto windows = title.empty() ? std::vector<Window>{} : windowsTitled(display_, title);
    const Window window = windows.empty() ? DefaultRootWindow(display_) : windows.front();
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    XImage* image = XGetImage(display_, window, 0, 0, unsigned(attributes.width), unsigned(attributes.height),
                              AllPlanes, ZPixmap);
    if (!image) return false;
    // RGB rows, each after its filter byte, in stored (uncompressed) deflate blocks.
    std::string raw;
    for (int y = 0; y < image->height; ++y) {
        raw += '\0';
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            raw += char((pixel >> 16) & 0xff);
            raw += char((pixel >> 8) & 0xff);
            raw += char(pixel & 0xff);
        }
    }
    const int width = image->width, height = image->height;
    XDestroyImage(image);
    std::string deflated = "\x78\x01";
    uint32_t a = 1, b = 0;
    for (const char c : raw) {
        a = (a + uint8_t(c)) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        deflated += char(at + n >= raw.size() ? 1 : 0);
        deflated += char(n & 0xff);
        deflated += char(n >> 8);
        deflated += char(~n & 0xff);
        deflated += char((~n >> 8) & 0xff);
        deflated.append(raw, at, n);
        if (at + n >= raw.size()) break;
    }
    const uint32_t adler = (b << 16) | a;
    for (int shift = 24; shift >= 0; shift -= 8)
        deflated += char((adler >> shift) & 0xff);
    const auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
    };
    const auto chunk = [&](const char* type, const std::string& data) {
        std::string body = std::string(type) + data;
        uint32_t crc = 0xffffffffu;
        for (const char c : body) {
            crc ^= uint8_t(c);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return be32(uint32_t(data.size())) + body + be32(~crc);
    };
    std::ofstream out(png, std::ios::binary);
    out << std::string("\x89PNG\r\n\x1a\n", 8)
        << chunk("IHDR",
                 be32(uint32_t(width)) + be32(uint32_t(height)) + std::string("\x08\x02\x00\x00\x00", 5))
        << chunk("IDAT", deflated) << chunk("IEND", {});
    return bool(out);
}

} // namespace velto::test
