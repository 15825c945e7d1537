#pragma once

// Other applications' windows on an X11 desktop through the window manager's EWMH interface: the process's
// active (or topmost) window from _NET_ACTIVE_WINDOW, _NET_CLIENT_LIST_STACKING and _NET_WM_PID; frames with
// their decorations from _NET_FRAME_EXTENTS; screens from XRandR monitors cut to _NET_WORKAREA; moves and
// resizes with _NET_MOVERESIZE_WINDOW; full screen with _NET_WM_STATE.

#include "VeltoMacKit/actions/DesktopWindows.h"

#include <mutex>
#include <string>

struct _XDisplay;

namespace velto {

class EwmhDesktopWindows final : public DesktopWindows {
public:
    // Opens its own connection to `displayName` ($DISPLAY when empty); with none, every answer is empty.
    explicit EwmhDesktopWindows(const std::string& displayName = {});
    ~EwmhDesktopWindows() override;
    EwmhDesktopWindows(const EwmhDesktopWindows&) = delete;
    EwmhDesktopWindows& operator=(const EwmhDesktopWindows&) = delete;

    bool isConnected() const { return display_ != nullptr; }

    std::optional<WindowID> focusedWindow(int32_t processID) override;
    std::vector<int32_t> windowOwners(const std::vector<int32_t>& processIDs) override;
    std::optional<Rect> frame(WindowID window) override;
    std::vector<Screen> screens() override;
    std::optional<Screen> mainScreen() override;
    void setSize(WindowID window, Size2 size) override;
    void setPosition(WindowID window, Vec2 topLeft) override;
    std::optional<bool> isFullScreen(WindowID window) override;
    bool setFullScreen(WindowID window, bool fullScreen) override;

private:
    struct Extents {
        long left = 0, right = 0, top = 0, bottom = 0;
    };
    Extents extentsLocked(WindowID window);
    std::vector<unsigned long> atomsLocked(WindowID window, const char* property);
    void moveResizeLocked(WindowID window, long flags, long x, long y, long width, long height);
    void sendStateLocked(WindowID window, long action, const char* first, const char* second);
    std::vector<Screen> screensLocked();

    std::mutex mutex_;
    _XDisplay* display_ = nullptr;
};

} // namespace velto
