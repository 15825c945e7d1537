#pragma once

// The applications a deck press acts on, on an X11 desktop: which one is in front (the workspace), which
// processes run an app (/proc), and through the window manager's EWMH client list the windows each process
// shows, which are hidden (iconified), asked to close, or brought forward. An app counts as finished
// launching once one of its processes shows a window.

#include "VeltoMacKit/actions/DeckDesktop.h"
#include "VeltoMacKit/actions/RunningApplications.h"
#include "VeltoMacKit/surfaces/Workspace.h"

#include <array>
#include <memory>
#include <mutex>

struct _XDisplay;

namespace velto {

class EwmhDesktopApplications final : public DesktopApplications {
public:
    struct Options {
        // $DISPLAY when empty.
        std::string displayName;
        std::shared_ptr<Workspace> workspace;
        std::shared_ptr<RunningApplications> processes;
        // A Wayland session: the X server is XWayland, whose window list holds XWayland's windows only.
        bool wayland = false;
    };

    // Without a display nothing shows a window and nothing can be hidden, closed or brought forward.
    explicit EwmhDesktopApplications(Options options);
    ~EwmhDesktopApplications() override;
    EwmhDesktopApplications(const EwmhDesktopApplications&) = delete;
    EwmhDesktopApplications& operator=(const EwmhDesktopApplications&) = delete;

    std::optional<std::string> frontmostBundleID() override;
    std::vector<Instance> running(const std::string& bundleID) override;
    void hide(int32_t processID) override;
    // Asks the window manager to close each of its windows (the app may ask the user first); false when it
    // shows none. A process is never signalled: an app that cannot ask the user would lose unsaved work.
    bool terminate(int32_t processID) override;
    void hideOthers() override;
    std::optional<std::string> windowControlUnavailable() override;
    static constexpr const char* kWaylandWindows =
        "Wayland does not let Velto find, hide, tile or bring forward other apps\u2019 windows";

    // Brings the first window of the app forward, restoring it when hidden; false when it shows none.
    bool activate(const std::string& bundleID);

private:
    struct Client {
        unsigned long window = 0;
        int32_t processID = 0;
        // A dock, panel or desktop window, which is never hidden.
        bool furniture = false;
    };
    std::vector<Client> clients();
    // A request to the window manager about `window`, with the message's three data words.
    void sendToRoot(unsigned long window, const char* message, std::array<long, 3> data);

    Options options_;
    std::mutex mutex_;
    _XDisplay* display_ = nullptr;
};

} // namespace velto
