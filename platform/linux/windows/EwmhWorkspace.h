#pragma once

// The running applications of an X11 desktop, from the window manager's EWMH lists: an application runs while
// it has a managed window (_NET_CLIENT_LIST), and the one owning _NET_ACTIVE_WINDOW is in front. A window is
// mapped to its application's desktop-file ID through its process (_NET_WM_PID: the ID it was launched under
// or the systemd app unit it runs in), else through the ID it names itself (_GTK_APPLICATION_ID,
// _KDE_NET_WM_DESKTOP_FILE) or its WM_CLASS, when an installed entry has that ID or that StartupWMClass.
//
// A thread of its own watches the root window's property changes and tells the observers of launches,
// terminations and activations, on that thread.

#include "VeltoMacKit/deck/AppBundles.h"
#include "VeltoMacKit/surfaces/ProcessApplications.h"
#include "VeltoMacKit/surfaces/Workspace.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace velto {

class EwmhWorkspace final : public Workspace {
public:
    struct Options {
        // $DISPLAY when empty.
        std::string displayName;
        std::shared_ptr<ProcessApplications> processes;
        // The installed applications: which IDs exist, and their names.
        std::shared_ptr<AppBundles> bundles;
        // The ID of the installed application whose entry claims this window class (StartupWMClass), or none.
        std::function<std::optional<std::string>(const std::string&)> windowClassApplication;
    };

    // Without a display every answer is empty and nobody is told anything.
    explicit EwmhWorkspace(Options options);
    ~EwmhWorkspace() override;
    EwmhWorkspace(const EwmhWorkspace&) = delete;
    EwmhWorkspace& operator=(const EwmhWorkspace&) = delete;

    bool isConnected() const { return display_ != nullptr; }

    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> frontmostApplication() override;
    ObserverID addObserver(Observer observer) override;
    void removeObserver(ObserverID id) override;

private:
    // What a window says about its application; read once per window.
    struct Identity {
        std::string key;
        RunningApplication app;
    };
    struct Snapshot {
        std::vector<RunningApplication> apps;
        std::vector<std::string> keys;
        std::optional<std::size_t> frontmost;
    };

    Identity identify(unsigned long window);
    std::optional<std::string> installedID(const std::string& candidate);
    bool isRegular(unsigned long window);
    Snapshot scan();
    void rescan(bool tell);
    void watch();

    Options options_;
    _XDisplay* display_ = nullptr;
    int wakeFd_ = -1;
    std::map<unsigned long, Identity> identities_;

    std::mutex deliveryMutex_;
    std::mutex mutex_;
    Snapshot snapshot_;
    std::map<ObserverID, Observer> observers_;
    ObserverID lastObserver_ = 0;

    std::thread thread_;
};

} // namespace velto
