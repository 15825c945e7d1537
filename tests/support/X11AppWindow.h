#pragma once

// A top-level window of another "application" on a connection of its own, for tests of what the desktop
// tells about running applications: it carries the process (_NET_WM_PID), the window class (WM_CLASS) or the
// GTK application ID a real application's window would, and the window manager manages it.

#include <optional>
#include <string>
#include <utility>

struct _XDisplay;

namespace velto::test {

class X11AppWindow {
public:
    struct Options {
        std::optional<unsigned long> pid;
        // Instance, then class.
        std::optional<std::pair<std::string, std::string>> wmClass;
        std::optional<std::string> gtkApplicationID;
        // A panel or dock rather than an ordinary window.
        bool dock = false;
    };

    X11AppWindow(const std::string& displayName, const Options& options);
    ~X11AppWindow();
    X11AppWindow(const X11AppWindow&) = delete;
    X11AppWindow& operator=(const X11AppWindow&) = delete;

    bool isOpen() const { return display_ != nullptr; }
    unsigned long id() const { return window_; }
    // Asks the window manager to bring it to the front, as a task bar would.
    void activate();

private:
    unsigned long atom(const char* name);

    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
};

} // namespace velto::test
