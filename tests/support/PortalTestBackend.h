#pragma once

// The desktop portal on a private session bus: the real xdg-desktop-portal frontend, with a backend of our
// own registered as the RemoteDesktop and Screenshot implementation of a test desktop (a .portal file in a
// private folder that XDG_DESKTOP_PORTAL_DIR points the frontend at, and XDG_CURRENT_DESKTOP naming that
// desktop). The backend records every call it receives and answers Start with consent (of the devices it is
// told), a refusal, an error, or not until told; it can close a session as a desktop would. A Start not yet
// answered is a dialog on screen: closing its request takes it down (as "Request.Close"), and consent given
// in it starts the desktop's remote control even when the session was closed meanwhile, as GNOME's does. The
// frontend can be paused, killed and started again, and the backend taken off the bus and put back, as a
// desktop's restarts do.
//
// PortalFrontendDouble stands in for a frontend of RemoteDesktop version 2 (persistence and restore tokens),
// which Debian 12's frontend is not; it is not the frontend's program, and so says no version of its own.

#include "tests/support/PrivateDBus.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace velto::test {

class PortalTestBackend {
public:
    static constexpr const char* kDesktop = "velto-test";
    static constexpr const char* kBusName = "org.freedesktop.impl.portal.desktop.veltotest";
    using Options = std::map<std::string, sdbus::Variant>;

    // `fail` answers as a portal that cannot do it (response 2), not as the user.
    enum class Consent { grant, refuse, later, fail };

    // One call as the backend received it. `numbers` holds the arguments after the options, in order.
    struct Call {
        std::string member;
        std::string session;
        Options options;
        std::vector<double> numbers;
        // Start's parent_window.
        std::string parentWindow = {};
        bool finish() const;
    };

    // Takes `busName` on `busAddress`; check failure() before use.
    explicit PortalTestBackend(const std::string& busAddress, const std::string& busName = kBusName);
    ~PortalTestBackend();
    PortalTestBackend(const PortalTestBackend&) = delete;
    PortalTestBackend& operator=(const PortalTestBackend&) = delete;

    const std::string& failure() const { return failure_; }

    // How the next Start is answered, and which devices a consent grants.
    void setConsent(Consent consent, uint32_t devices = 3);
    // Answers the last Start held back by Consent::later; false when none is held.
    bool answerStart(bool consent);
    // Answers the Start of `session` held back by Consent::later, as the user would in its dialog; false when
    // its dialog is not up (any more).
    bool answerStart(const std::string& session, bool consent);
    // The sessions whose remote control the desktop started and that were not closed since.
    std::vector<std::string> runningSessions() const;
    // The screen a session that selected sources shares (the Start answer's stream).
    static constexpr uint32_t kStreamNode = 42;
    static constexpr int32_t kStreamWidth = 1280;
    static constexpr int32_t kStreamHeight = 800;
    // Closes the live session as the desktop would (its Closed signal); false without one.
    bool closeSession();
    // The file whose URI a screenshot answers with; empty answers with a cancellation.
    void setScreenshotFile(std::string path);
    // Input calls (Notify…) are answered only after `delay`, one after the other, as by a busy compositor.
    void setNotifyDelay(std::chrono::milliseconds delay);

    std::vector<Call> calls() const;
    std::vector<Call> calls(const std::string& member) const;
    // What `session` saw of the left button, and its close, in the order the desktop took them: "press",
    // "release" and "close".
    std::vector<std::string> buttonAndClose(const std::string& session) const;
    // Waits (bounded) until `done` holds over the calls so far.
    bool waitFor(const std::function<bool(const std::vector<Call>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForCall(const std::string& member,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    using Answer = sdbus::Result<uint32_t, Options>;
    // A Start whose dialog is up.
    struct Held {
        std::string session;
        std::string request;
        Answer answer;
    };
    void record(Call call);
    std::optional<Held> takeHeld(const std::function<bool(const Held&)>& which);
    void answer(Held held, bool consent);
    void holdStart(Held held);
    void registerRemoteDesktop();
    void registerScreenshot();
    void registerScreenCast();
    void openSession(const std::string& path);

    std::string failure_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    Consent consent_ = Consent::grant;
    uint32_t devices_ = 3;
    std::string screenshotFile_;
    std::chrono::milliseconds notifyDelay_{0};
    std::vector<Held> heldStarts_;
    std::vector<std::string> running_;
    std::string liveSession_;
    std::vector<std::string> sharingScreens_; // sessions that selected sources
    std::map<std::string, std::unique_ptr<sdbus::IObject>> sessions_;
    std::map<std::string, std::unique_ptr<sdbus::IObject>> requests_;
};

// The real frontend on a private bus with the test backend behind it.
class PortalTestDesktop {
public:
    // Which desktop it is: the name in XDG_CURRENT_DESKTOP, and the bus name and portal file (without
    // ".portal") of its backend. With `screenCast` the backend also offers screen casts, which a remote
    // desktop session may share.
    struct Setup {
        bool screenCast = false;
        std::string desktop = PortalTestBackend::kDesktop;
        std::string busName = PortalTestBackend::kBusName;
        std::string portalFile = "velto-test";
        // The desktops the backend's portal file names; `desktop` when empty.
        std::string useIn = {};
        // Other portal files beside it (name with ".portal", text), of backends that are not there.
        std::map<std::string, std::string> otherPortals = {};
    };
    explicit PortalTestDesktop(bool screenCast = false);
    explicit PortalTestDesktop(Setup setup);
    ~PortalTestDesktop();
    PortalTestDesktop(const PortalTestDesktop&) = delete;
    PortalTestDesktop& operator=(const PortalTestDesktop&) = delete;

    // Why the desktop could not be set up (a test skips then); empty when it runs.
    const std::string& failure() const { return failure_; }
    const std::string& busAddress() const { return bus_.address(); }
    PortalTestBackend& backend() { return *backend_; }
    // The frontend's own output, for a failing test's message.
    std::string frontendLog() const;
    // The frontend's process; -1 when it is not running.
    pid_t frontendPid() const { return frontend_; }
    // The environment a program needs to reach this portal: the bus, a desktop of this name, and the folder
    // that says which backend serves it.
    std::vector<std::string> environment() const;

    // The frontend stops answering (SIGSTOP), as one that hangs, and goes on (SIGCONT).
    void pauseFrontend();
    void resumeFrontend();
    // Kills the frontend (SIGKILL); its name leaves the bus and its sessions go with it.
    void killFrontend();
    // Starts a frontend again, with the backend that is there; false when it did not take its name.
    bool startFrontend();
    // Takes the backend off the bus, as a desktop backend that dies; the frontend knows nothing of it.
    void stopBackend();
    // Puts a fresh backend on the bus in its place; false when it did not take its name.
    bool startBackend();

private:
    bool launchFrontend();

    std::string failure_;
    Setup setup_;
    PrivateDBus bus_;
    std::unique_ptr<PortalTestBackend> backend_;
    std::string portals_;
    pid_t frontend_ = -1;
};

// A frontend of RemoteDesktop version 2 on its own bus: it answers every request at once, grants keyboard and
// pointer, hands out "restore-N" tokens and records the SelectDevices options it receives.
class PortalFrontendDouble {
public:
    explicit PortalFrontendDouble(const std::string& busAddress);
    ~PortalFrontendDouble();
    const std::string& failure() const { return failure_; }
    std::vector<PortalTestBackend::Options> selectDevicesOptions() const;
    int startedSessions() const;
    // The (dx, dy) of every NotifyPointerAxis call, in order.
    std::vector<std::pair<double, double>> pointerAxes() const;

private:
    void respond(const std::string& sender, const std::string& token, PortalTestBackend::Options results);

    std::string failure_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    mutable std::mutex mutex_;
    std::vector<PortalTestBackend::Options> selectDevices_;
    int started_ = 0;
    std::vector<std::pair<double, double>> pointerAxes_;
};

} // namespace velto::test
