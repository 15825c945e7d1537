#pragma once

// Moves and resizes another application's focused window to a tile of the screen that shows most of it, and
// toggles its full screen. Everything is computed in the window system's own y-down coordinates, so the top
// tile is the half the user sees at the top.

#include "VeltoMacKit/actions/DesktopWindows.h"
#include "VeltoMacKit/actions/RunningApplications.h"
#include "VeltoMacKit/deck/DeckTile.h"

#include <memory>
#include <optional>
#include <string>

namespace velto {

class WindowTiler {
public:
    WindowTiler(std::shared_ptr<RunningApplications> applications, std::shared_ptr<DesktopWindows> windows);

    // True when a window and a screen were found and the placement was asked for.
    bool tile(DeckTile tile, const std::optional<std::string>& bundleID);
    // True when the opposite full-screen state was asked for; a window whose state cannot be read goes full
    // screen.
    bool toggleFullScreen(const std::optional<std::string>& bundleID);

    // The app's focused window, or else its topmost one, whichever of its processes shows it.
    std::optional<DesktopWindows::WindowID> focusedWindow(const std::optional<std::string>& bundleID);
    // The screen whose frame holds the largest part of `frame`; the first screen on ties and when it
    // overlaps none.
    std::optional<DesktopWindows::Screen> screen(const std::optional<Rect>& frame);
    // Size, then position, then size again: a window manager may clamp a move by the old size.
    void setFrame(const Rect& frame, DesktopWindows::WindowID window);

private:
    std::shared_ptr<RunningApplications> applications_;
    std::shared_ptr<DesktopWindows> windows_;
};

} // namespace velto
