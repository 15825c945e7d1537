#pragma once

// Whether the desktop's window overview is showing. GNOME Shell says so on the session bus
// (its OverviewActive property); anywhere else nothing can tell, and the answer is false.

#include "input/MissionControlOverlay.h"

#include <mutex>
#include <string>

struct _GDBusConnection;

namespace velto {

class DesktopOverlayProbe final : public MissionControlOverlay {
public:
    // How long one question may take: it is asked on the input path.
    static constexpr int kTimeoutMilliseconds = 100;

    // `busAddress` empty: the session bus of this login, when there is one.
    explicit DesktopOverlayProbe(std::string busAddress = {});
    ~DesktopOverlayProbe() override;
    DesktopOverlayProbe(const DesktopOverlayProbe&) = delete;
    DesktopOverlayProbe& operator=(const DesktopOverlayProbe&) = delete;

    bool isOnScreen() override;

private:
    std::mutex mutex_;
    std::string address_;
    _GDBusConnection* connection_ = nullptr;
    bool connectTried_ = false;
};

} // namespace velto
