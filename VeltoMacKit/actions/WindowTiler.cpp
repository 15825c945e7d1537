/*
 * Resolves an app's identifier to one window, then places that window on a screen or flips its
 * full-screen state. Both actions start at focusedWindow() and return false when it finds none.
 * Tiling goes on from the window's current frame to a screen, and from there to the target frame.
 * No window or screen is remembered between calls.
 */
#include "VeltoMacKit/actions/WindowTiler.h"

#include <algorithm>

namespace velto {

namespace {

double intersectionArea(const Rect& a, const Rect& b) {
    const double width = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double height = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    // Both sides must be checked before multiplying: rectangles apart by 50 in each direction give
    // -50 times -50, which would pass for an overlap of 2500.
    if (!(width > 0) || !(height > 0)) return 0;
    return width * height;
}

} // namespace

WindowTiler::WindowTiler(std::shared_ptr<RunningApplications> applications,
                         std::shared_ptr<DesktopWindows> windows)
    : applications_(std::move(applications))
    , windows_(std::move(windows)) {}

std::optional<DesktopWindows::WindowID>
WindowTiler::focusedWindow(const std::optional<std::string>& bundleID) {
    if (!bundleID) return std::nullopt;
    // The process that shows the app's windows, which need not be the first the app ran (a launcher).
    const auto owners = windows_->windowOwners(applications_->processIDs(*bundleID));
    if (owners.empty()) return std::nullopt;
    return windows_->focusedWindow(owners.front());
}

std::optional<DesktopWindows::Screen> WindowTiler::screen(const std::optional<Rect>& frame) {
    if (!frame) return std::nullopt;
    const auto screens = windows_->screens();
    if (screens.empty()) return std::nullopt;
    size_t best = 0;
    double bestArea = intersectionArea(screens[0].frame, *frame);
    for (size_t i = 1; i < screens.size(); ++i) {
        const double area = intersectionArea(screens[i].frame, *frame);
        // Only a strictly larger overlap replaces the best so far, which keeps the earlier screen
        // on a tie.
        if (area > bestArea) {
            best = i;
            bestArea = area;
        }
    }
    return screens[best];
}

void WindowTiler::setFrame(const Rect& frame, DesktopWindows::WindowID window) {
    windows_->setSize(window, frame.size);
    windows_->setPosition(window, frame.origin);
    windows_->setSize(window, frame.size);
}

bool WindowTiler::tile(DeckTile tile, const std::optional<std::string>& bundleID) {
    const auto window = focusedWindow(bundleID);
    if (!window) return false;
    const auto current = windows_->frame(*window);
    auto target = screen(current);
    // Reached when the window's frame cannot be read or no screens are listed.
    if (!target) target = windows_->mainScreen();
    if (!target) return false;
    setFrame(frame(tile, target->visibleFrame, current), *window);
    return true;
}

bool WindowTiler::toggleFullScreen(const std::optional<std::string>& bundleID) {
    const auto window = focusedWindow(bundleID);
    if (!window) return false;
    // The optional has to be tested apart from its value: a known false and an unreadable state
    // both ask for full screen, and only a known true leaves it.
    const auto fullScreen = windows_->isFullScreen(*window);
    return windows_->setFullScreen(*window, fullScreen ? !*fullScreen : true);
}

} // namespace velto
