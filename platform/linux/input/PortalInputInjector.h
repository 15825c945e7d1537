#pragma once

// Posts input into a Wayland session through the desktop portal's remote desktop session: relative motion,
// evdev buttons and keys, smooth scrolling with a finish at each series' end and wheel steps for zoom. The
// portal shows no cursor and no displays; aims go to the shared screen where the user granted one, and are
// otherwise moved relatively from the last known place. While the user has not consented, has refused or the
// desktop has closed the session, nothing can be posted and asking again starts a new session. A scroll ends
// with one finish, after which the desktop coasts it: the hub's own momentum is not posted. A desktop may
// grant the pointer without the keyboard: then nothing that needs keys is posted.

#include "VeltoCore/base/ObserverSlot.h"
#include "platform/linux/input/DesktopInputInjector.h"

#include <memory>
#include <mutex>

namespace velto {

class PortalRemoteDesktop;

class PortalInputInjector final : public DesktopInputInjector {
public:
    // Scroll units of one wheel detent, as the compositors count them for smooth scrolling.
    static constexpr double kScrollPerDetent = 10.0;

    // Watches the portal session from now on; starting it is the caller's.
    PortalInputInjector(std::shared_ptr<HotKeyProvider> hotKeys, std::shared_ptr<PortalRemoteDesktop> portal,
                        Tuning tuning = {});
    ~PortalInputInjector() override;
    PortalInputInjector(const PortalInputInjector&) = delete;
    PortalInputInjector& operator=(const PortalInputInjector&) = delete;

    bool canPost() const override;
    bool canPostKeys() const override;
    std::optional<Vec2> cursorLocation() override { return std::nullopt; }
    // The shared screen, when there is one.
    std::vector<DisplayInfo> displays() override;
    // Only what this session holds: other keyboards cannot be seen from here.
    EventFlags currentFlags() override;

    std::string accessProblem() const override;
    // GNOME's dialog is titled "Remote desktop", Plasma's "Remote control requested".
    std::string accessTitle() const override;
    bool canRequestAccess() const override;
    void requestAccess() override;
    void setAccessObserver(std::function<void()> observer) override;

    const std::shared_ptr<PortalRemoteDesktop>& portal() const { return portal_; }

protected:
    bool moveTo(Vec2) override { return false; }
    bool aimAt(Vec2 fraction) override;
    void moveBy(int64_t dx, int64_t dy) override;
    void setButton(MouseButton button, bool down) override;
    void setKey(uint16_t macKeyCode, bool down) override;
    void setMediaKey(uint16_t keyType, bool down) override;
    void wheel(int32_t vertical, int32_t horizontal) override;
    void wheelClicks(int32_t vertical, int32_t horizontal) override;
    void wheelGestureEnded() override;
    // GTK, Qt and browsers coast a finger scroll the portal finishes; the desktop's coasting is used.
    bool coastsScrolls() const override { return true; }
    void settleLocked() override;

private:
    void portalChanged();

    std::shared_ptr<PortalRemoteDesktop> portal_;
    ObserverSlot<> observer_;
    bool scrolling_ = false; // axis events were sent since the last finish
    std::string heldIn_;     // the session what is held was posted in, "" for none; under mutex_
};

} // namespace velto
