#pragma once

// Other applications' windows and the screens they sit on. Every rectangle is in global desktop points with
// y growing downwards, and a window's frame is what the user sees of it, its decorations included.

#include "VeltoCore/base/Rect.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velto {

class DesktopWindows {
public:
    using WindowID = uint64_t;

    struct Screen {
        Rect frame;
        // The part windows may take: the frame without panels, docks and bars.
        Rect visibleFrame;
        bool operator==(const Screen&) const = default;
    };

    virtual ~DesktopWindows() = default;

    // The window of that process that has the focus, or else the one it last had at the top; none when the
    // process shows no window.
    virtual std::optional<WindowID> focusedWindow(int32_t processID) = 0;
    // Those of the processes that show a window: the one with the focused window first, then the others by
    // their topmost window, top first. An app runs in several processes (a launcher and what it started), and
    // this tells which of them has the windows; empty when none shows one.
    virtual std::vector<int32_t> windowOwners(const std::vector<int32_t>& processIDs) = 0;
    // None when it cannot be read.
    virtual std::optional<Rect> frame(WindowID window) = 0;

    // The screens, the primary one first; empty when they cannot be read.
    virtual std::vector<Screen> screens() = 0;
    // The primary screen; none without screens.
    virtual std::optional<Screen> mainScreen() = 0;

    // Each asks the window manager for one change; whether it was carried out is not known here.
    virtual void setSize(WindowID window, Size2 size) = 0;
    virtual void setPosition(WindowID window, Vec2 topLeft) = 0;

    // None when the window's state cannot be read.
    virtual std::optional<bool> isFullScreen(WindowID window) = 0;
    // False when the request could not be sent.
    virtual bool setFullScreen(WindowID window, bool fullScreen) = 0;
};

} // namespace velto
