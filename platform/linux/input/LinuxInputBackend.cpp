#include "platform/linux/input/LinuxInputBackend.h"

#include "VeltoCore/base/ProcessEnvironment.h"
#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/input/InputBackendError.h"
#include "platform/linux/input/PortalInputInjector.h"
#include "platform/linux/input/UinputInputInjector.h"
#include "platform/linux/input/X11InputInjector.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace velto {

namespace {

const Logger kLog{kMacSubsystem, "poster"};

// As the user set it: the portal's configuration is the user's, also where Velto's libraries are kept from
// it.
std::string variable(const char* name) {
    return ProcessEnvironment::userValue(name).value_or("");
}

// Where the portal's backends declare themselves: the folder the frontend is pointed at, else the data
// folders' own.
std::vector<std::filesystem::path> portalFolders() {
    if (const std::string folder = variable("XDG_DESKTOP_PORTAL_DIR"); !folder.empty()) return {folder};
    std::vector<std::filesystem::path> folders;
    const std::string home = variable("XDG_DATA_HOME");
    if (!home.empty())
        folders.emplace_back(home);
    else if (const std::string user = variable("HOME"); !user.empty())
        folders.emplace_back(std::filesystem::path(user) / ".local/share");
    std::string dirs = variable("XDG_DATA_DIRS");
    if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
    size_t from = 0;
    while (from <= dirs.size()) {
        const size_t colon = std::min(dirs.find(':', from), dirs.size());
        if (colon > from) folders.emplace_back(dirs.substr(from, colon - from));
        from = colon + 1;
    }
    for (auto& folder : folders)
        folder /= "xdg-desktop-portal/portals";
    return folders;
}

std::string noUinput(const std::string& path) {
    return path +
           " is not writable: install Velto\u2019s udev rule (make install-udev-rule) and log in again.";
}

} // namespace

uint64_t UnavailableInputInjector::uptimeNanoseconds() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// ---- The chosen backend

ChosenInputInjector::ChosenInputInjector(std::shared_ptr<InputInjector> backend, std::string name)
    : backend_(std::move(backend))
    , name_(std::move(name)) {
    backend_->setAccessObserver([this] { changed(); });
}

ChosenInputInjector::~ChosenInputInjector() {
    std::vector<std::shared_ptr<InputInjector>> backends;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        backends = retired_;
        backends.push_back(backend_);
    }
    // Each waits for a change of that backend still being heard on its thread, which runs on this object.
    for (const auto& backend : backends)
        backend->setAccessObserver(nullptr);
}

std::string ChosenInputInjector::backendName() const {
    std::lock_guard lock(mutex_);
    return name_;
}

std::shared_ptr<InputInjector> ChosenInputInjector::backend() const {
    std::lock_guard lock(mutex_);
    return backend_;
}

void ChosenInputInjector::replace(std::shared_ptr<InputInjector> backend, std::string name) {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        // Kept until this goes: a replacement may happen on the old backend's own thread, which cannot end
        // itself. Its changes are still heard, so that a later answer can bring it back.
        std::erase(retired_, backend);
        retired_.push_back(std::move(backend_));
        backend_ = std::move(backend);
        name_ = std::move(name);
        backend_->setAccessObserver([this] { changed(); });
    }
    changed();
}

void ChosenInputInjector::setAccessObserver(std::function<void()> observer) {
    observer_.set(std::move(observer));
}

void ChosenInputInjector::setDecision(std::function<void(ChosenInputInjector&)> decide) {
    std::lock_guard lock(mutex_);
    decide_ = std::move(decide);
}

void ChosenInputInjector::changed() {
    std::function<void(ChosenInputInjector&)> decide;
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        decide = decide_;
    }
    if (decide) decide(*this);
    observer_.call();
}

// ---- The choice

LinuxInputBackend::Environment
LinuxInputBackend::Environment::current(std::optional<std::filesystem::path> tokenFile) {
    Environment e;
    e.sessionType = variable("XDG_SESSION_TYPE");
    e.waylandDisplay = variable("WAYLAND_DISPLAY");
    e.x11Display = variable("DISPLAY");
    e.portal.tokenFile = std::move(tokenFile);
    e.portal.desktopBackends =
        PortalRemoteDesktop::desktopBackendsFor(portalFolders(), variable("XDG_CURRENT_DESKTOP"));
    e.portal.backends = PortalBackendChoice::fromEnvironment(variable);
    return e;
}

bool LinuxInputBackend::Environment::isWayland() const {
    return !waylandDisplay.empty() || sessionType == "wayland";
}

std::shared_ptr<ChosenInputInjector> LinuxInputBackend::make(std::shared_ptr<HotKeyProvider> hotKeys,
                                                             Environment environment) {
    // Each line of the choice goes to whoever keeps the lines (the hub log, which writes the journal too), or
    // to the log where nobody does: once in the journal either way.
    const auto say = [note = environment.note](const std::string& line) {
        if (note)
            note(line);
        else
            kLog(line);
    };
    if (!environment.makeXTest)
        environment.makeXTest = [hotKeys](const std::string& display) {
            return std::make_shared<X11InputInjector>(hotKeys, display);
        };
    if (!environment.makeUinput)
        environment.makeUinput = [hotKeys](const std::string& path) {
            return std::make_shared<UinputInputInjector>(hotKeys, path);
        };
    // uinput, or why not.
    auto uinput = [makeUinput = environment.makeUinput,
                   path = environment.uinputPath](std::string& whyNot) -> std::shared_ptr<InputInjector> {
        if (!UinputInputInjector::isPresent(path)) {
            whyNot = noUinput(path);
            return nullptr;
        }
        try {
            return makeUinput(path);
        } catch (const InputBackendError& e) {
            whyNot = path + ": " + e.description();
            return nullptr;
        }
    };

    if (environment.isWayland()) {
        // What the portal says of the desktop's backend reaches the same copy.
        if (!environment.portal.note) environment.portal.note = environment.note;
        auto portal = std::make_shared<PortalRemoteDesktop>(environment.portal);
        auto portalInjector = std::make_shared<PortalInputInjector>(hotKeys, portal);
        auto chosen = std::make_shared<ChosenInputInjector>(portalInjector, "portal");
        // The first answer decides: missing or refused falls back to uinput where it can. A portal that
        // did not answer has not answered yet; one that turns up after all takes over from nothing. Each line
        // names the portal's frontend the choice was made for, once it is known; the first also says why
        // XTest was passed over.
        struct Decision {
            std::atomic<bool> decided{false};
            std::atomic<bool> toldWaiting{false};
            std::atomic<bool> toldAsking{false};
            std::atomic<bool> saidOne{false};
            std::mutex mutex;
            std::string grantedSession; // the last session whose grant was said
        };
        auto decision = std::make_shared<Decision>();
        const auto sayChoice = [say, decision](const std::string& line) {
            say(decision->saidOne.exchange(true)
                    ? line
                    : line + " \u00b7 xtest passed over: a Wayland session, where "
                             "it reaches XWayland windows only");
        };
        // Held weakly: the decision runs on the portal's threads, which must never be left the last
        // reference to the portal (its bus thread cannot end itself). The chosen backend holds it.
        std::weak_ptr<PortalInputInjector> weak = portalInjector;
        chosen->setDecision([weak, uinput, decision, sayChoice](ChosenInputInjector& self) {
            const auto portalInjector = weak.lock();
            if (!portalInjector) return;
            const auto& portal = portalInjector->portal();
            using State = PortalRemoteDesktop::State;
            const State state = portal->state();
            const std::string frontend = portal->frontend();
            const std::string named = frontend.empty() ? "portal" : "portal (" + frontend + ")";
            const std::string current = self.backendName();
            if (current == "uinput") return;
            if (state == State::starting) {
                if (!frontend.empty() && current == "portal" && !decision->toldAsking.exchange(true))
                    sayChoice("input backend: " + named + ", asking for consent");
                return;
            }
            if (state == State::started) {
                decision->decided = true;
                const bool tookOver = current != "portal";
                if (tookOver) self.replace(portalInjector, "portal");
                // Each grant once, as it comes: the first, and one that replaced a session without the
                // keyboard.
                const std::string session = portal->session();
                {
                    std::lock_guard lock(decision->mutex);
                    if (session.empty() || session == decision->grantedSession) return;
                    decision->grantedSession = session;
                }
                const bool keyboard = (portal->devices() & PortalRemoteDesktop::kKeyboard) != 0;
                sayChoice("input backend: " + named + (tookOver ? ", which answered after all," : ",") +
                          (keyboard ? " granted the pointer and the keyboard"
                                    : " granted the pointer, not the keyboard"));
                return;
            }
            if (state != State::unavailable && state != State::refused) return;
            if (current != "portal" || decision->decided) return;
            const bool noAnswer = portal->cause() == PortalRemoteDesktop::Cause::noAnswer;
            const std::string why = std::string(PortalRemoteDesktop::name(state)) +
                                    (portal->problem().empty() ? "" : " (" + portal->problem() + ")");
            std::string whyNot;
            if (auto fallback = uinput(whyNot)) {
                decision->decided = true;
                // uinput works: the portal turning up later should not put a dialog in front of the user.
                portal->askWhenThePortalAppears(false);
                // Logged once in place, so that whoever reads the line finds the backend it names.
                self.replace(std::move(fallback), "uinput");
                sayChoice("input backend: uinput \u00b7 " + named + " passed over: " + why);
            } else if (noAnswer) {
                if (!decision->toldWaiting.exchange(true))
                    sayChoice("input backend: " + named +
                              ", waiting for it to answer \u00b7 uinput passed over: " + whyNot);
            } else if (state == State::unavailable) {
                decision->decided = true;
                self.replace(std::make_shared<UnavailableInputInjector>(
                                 "The desktop portal offers no remote control, and " + whyNot),
                             "none");
                sayChoice("input backend: none \u00b7 " + named + " passed over: " + why +
                          " \u00b7 uinput passed over: " + whyNot);
            } else {
                decision->decided = true;
                sayChoice("input backend: " + named +
                          ", without consent \u00b7 uinput passed over: " + whyNot);
            }
        });
        if (environment.askAtOnce) portal->start();
        return chosen;
    }

    std::string reasons;
    std::string problem;
    if (!environment.x11Display.empty()) {
        try {
            auto injector = environment.makeXTest(environment.x11Display);
            say("input backend: xtest on " + environment.x11Display);
            return std::make_shared<ChosenInputInjector>(std::move(injector), "xtest");
        } catch (const InputBackendError& e) {
            reasons += " \u00b7 xtest passed over: " + e.description();
            problem = "Velto has no access to the X server " + environment.x11Display + ". ";
        }
    } else {
        reasons += " \u00b7 xtest passed over: no X display";
    }
    std::string whyNot;
    if (auto injector = uinput(whyNot)) {
        say("input backend: uinput" + reasons);
        return std::make_shared<ChosenInputInjector>(std::move(injector), "uinput");
    }
    say("input backend: none" + reasons + " \u00b7 uinput passed over: " + whyNot);
    return std::make_shared<ChosenInputInjector>(std::make_shared<UnavailableInputInjector>(problem + whyNot),
                                                 "none");
}

} // namespace velto
