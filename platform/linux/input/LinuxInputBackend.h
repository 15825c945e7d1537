#pragma once

// Chooses how this session posts input. A Wayland session posts through the desktop portal's remote desktop
// session, which takes the user's consent; where the portal is missing, cannot do it or the user refuses,
// through uinput if /dev/uinput is writable. A portal that has not answered has not decided anything: it is
// asked again when it turns up, and takes over from nothing if it then consents. XTest only on an X11 session
// (on Wayland it reaches XWayland clients alone). The choice and the reason each backend was passed over go
// to the log.

#include "VeltoCore/base/ObserverSlot.h"
#include "input/HotKeyProvider.h"
#include "input/InputInjector.h"
#include "platform/linux/dbus/PortalRemoteDesktop.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velto {

// Where no backend works: nothing can be posted or read, for the reason given.
class UnavailableInputInjector final : public InputInjector {
public:
    explicit UnavailableInputInjector(std::string problem = {})
        : problem_(std::move(problem)) {}
    bool canPost() const override { return false; }
    void post(const InjectedEvent&) override {}
    std::optional<Vec2> cursorLocation() override { return std::nullopt; }
    std::vector<DisplayInfo> displays() override { return {}; }
    EventFlags currentFlags() override { return {}; }
    uint64_t uptimeNanoseconds() const override;
    std::string accessProblem() const override { return problem_; }

private:
    std::string problem_;
};

// The chosen backend, which a Wayland session may still change once the portal has answered. The backends'
// changes are heard on their threads; going away waits for one still being heard.
class ChosenInputInjector final : public InputInjector {
public:
    ChosenInputInjector(std::shared_ptr<InputInjector> backend, std::string name);
    ~ChosenInputInjector() override;

    // "portal", "xtest", "uinput" or "none".
    std::string backendName() const;
    std::shared_ptr<InputInjector> backend() const;
    void replace(std::shared_ptr<InputInjector> backend, std::string name);
    // Runs, before the observer, whenever the backend's access may have changed: where a later answer
    // changes the choice.
    void setDecision(std::function<void(ChosenInputInjector&)> decide);

    bool canPost() const override { return backend()->canPost(); }
    bool canPostKeys() const override { return backend()->canPostKeys(); }
    void post(const InjectedEvent& event) override { backend()->post(event); }
    bool canPostMediaKey(uint16_t keyType) override { return backend()->canPostMediaKey(keyType); }
    std::optional<Vec2> cursorLocation() override { return backend()->cursorLocation(); }
    std::vector<DisplayInfo> displays() override { return backend()->displays(); }
    EventFlags currentFlags() override { return backend()->currentFlags(); }
    uint64_t uptimeNanoseconds() const override { return backend()->uptimeNanoseconds(); }
    std::string accessProblem() const override { return backend()->accessProblem(); }
    std::string accessTitle() const override { return backend()->accessTitle(); }
    bool canRequestAccess() const override { return backend()->canRequestAccess(); }
    void requestAccess() override { backend()->requestAccess(); }
    void setAccessObserver(std::function<void()> observer) override;

private:
    void changed();

    mutable std::mutex mutex_;
    bool closing_ = false; // the destructor has begun: nothing is replaced or decided any more
    std::shared_ptr<InputInjector> backend_;
    std::vector<std::shared_ptr<InputInjector>> retired_;
    std::string name_;
    ObserverSlot<> observer_;
    std::function<void(ChosenInputInjector&)> decide_;
};

struct LinuxInputBackend {
    struct Environment {
        std::string sessionType;    // XDG_SESSION_TYPE
        std::string waylandDisplay; // WAYLAND_DISPLAY
        std::string x11Display;     // DISPLAY
        std::string uinputPath = "/dev/uinput";
        PortalRemoteDesktop::Options portal;
        // The backends other than the portal, made on demand; they throw InputBackendError when they cannot
        // open. The real ones unless replaced.
        std::function<std::shared_ptr<InputInjector>(const std::string& display)> makeXTest;
        std::function<std::shared_ptr<InputInjector>(const std::string& path)> makeUinput;
        // Told each line of the choice as well, on the thread that makes it (a later answer of the portal
        // comes on its bus's thread); none leaves them to the log alone.
        std::function<void(const std::string& line)> note;
        // Whether the portal is asked for consent as the backend is made. Otherwise its owner asks, through
        // requestAccess(), once the window the desktop's dialog is to belong to is on screen (or known to
        // stay off it).
        bool askAtOnce = true;

        // This process's session, with the restore token kept in `tokenFile`.
        static Environment current(std::optional<std::filesystem::path> tokenFile);
        bool isWayland() const;
    };

    static std::shared_ptr<ChosenInputInjector> make(std::shared_ptr<HotKeyProvider> hotKeys,
                                                     Environment environment);
};

} // namespace velto
