#pragma once

// A remote desktop session of the desktop portal (org.freedesktop.portal.RemoteDesktop): how a Wayland
// desktop lets a program post pointer and keyboard input. Setting one up takes the user's consent:
// CreateSession, SelectDevices (keyboard and pointer; with version 2 persist_mode 2 and the restore token of
// the last session, so the user consents once), where the portal offers it a screen to aim at
// (ScreenCast.SelectSources), then Start, whose answer carries the consent. Until then, after a refusal and
// once the desktop has closed the session, nothing can be posted: the portal refuses every Notify call.
//
// The first answer is not always the last: a portal that did not answer, a dialog that stays unanswered, a
// frontend that restarts (forgetting its sessions) or a desktop backend behind it that goes away are told
// apart, so that the owner knows whether asking again can help. Input queued for a session that ended is
// dropped with it.
//
// A session this side closes (at the end, or one replaced by a new grant) first has what the desktop holds
// down in it released, and the releases answered: a desktop may keep a button down for a client whose
// session closed. At the end, input still queued is stale and goes; the releases do not wait past a bound.
//
// A set-up that is given up (asked again, a call the portal let run out, the end) has its request closed
// before its session: that takes the desktop's dialog down, where closing the session alone leaves it up on
// GNOME, and an answer given in it later starts nothing.
//
// Smooth scrolling is posted so that positive scrolls down on every desktop: where the desktop's backend
// turns it around, it is turned back here.
//
// All D-Bus work runs on the connection's own thread; the notify calls only queue their message.

#include "VeltoCore/base/ObserverSlot.h"
#include "platform/linux/dbus/PortalBackendChoice.h"
#include "platform/linux/dbus/PortalConnection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace velto {

class PortalRemoteDesktop {
public:
    enum class State {
        starting,    // asked; the user has not answered yet
        started,     // consented: the devices below can be posted to
        refused,     // the user declined, or granted no pointer
        closed,      // the desktop ended the session, or the portal behind it went
        unavailable, // no session bus, no RemoteDesktop portal on it, or it failed or did not answer
    };
    static const char* name(State state);
    // What the state alone does not tell: why there is no session (or no answer yet), and so what helps.
    enum class Cause {
        none,
        declined,       // refused: the user said no
        noPointer,      // refused: the answer granted no pointer (GNOME's "Allow remote interaction" was off)
        endedByDesktop, // closed: the desktop closed the session, or the portal no longer knows it
        portalStopped,  // closed: the portal, or the desktop's backend behind it, left the bus
        noAnswer,       // unavailable or starting: the portal did not answer in time; asking again may help
        unsupported,    // unavailable: no portal, no remote control in it, or it failed the request
    };

    // Device types (the AvailableDeviceTypes bits).
    static constexpr uint32_t kKeyboard = 1;
    static constexpr uint32_t kPointer = 2;

    // A screen the session shares: absolute motion is given in its logical coordinates.
    struct Stream {
        uint32_t node = 0;
        int32_t x = 0;
        int32_t y = 0;
        int32_t width = 0;
        int32_t height = 0;
        bool operator==(const Stream&) const = default;
    };

    struct Options {
        PortalConnection::Options connection;
        // Where the restore token of the last consented session is kept (owner-only); none keeps no token.
        std::optional<std::filesystem::path> tokenFile;
        // Whether to ask for a screen as well, for absolute aims, where the portal offers screen casts.
        bool askForScreen = true;
        // The window the desktop's dialog belongs to ("x11:<XID>"), asked at each start; empty for none.
        std::function<std::string()> parentWindow;
        // The bus names of the desktop's portal backends that serve remote desktop sessions: when one leaves
        // the bus its sessions are over, though the frontend may not say so.
        std::vector<std::string> desktopBackends;
        // How long a set-up may wait for its answers (the user's among them) before asking again is offered.
        std::chrono::milliseconds answerBound{30000};
        // Where to find which of the desktop's backends serves the portal; none when that is not known, and
        // input then goes as sent.
        std::optional<PortalBackendChoice> backends;
        // Told the lines the user should find where they look (the hub log) as well, on the bus's thread.
        std::function<void(const std::string& line)> note;
    };

    // The backends that serve remote desktop sessions for `currentDesktop` (XDG_CURRENT_DESKTOP, names
    // separated by ':'), as the portal files in `folders` declare them.
    static std::vector<std::string> desktopBackendsFor(const std::vector<std::filesystem::path>& folders,
                                                       const std::string& currentDesktop);
    // What smooth vertical scrolling is multiplied by before it goes out behind a frontend that follows one
    // of `frontends`: -1 where the backend it picks turns it around; none where they do not all agree, and
    // so which way it arrives cannot be told.
    static std::optional<double>
    smoothVerticalSign(const PortalBackendChoice& backends,
                       const std::vector<PortalBackendChoice::Frontend>& frontends);

    explicit PortalRemoteDesktop(Options options);
    ~PortalRemoteDesktop();
    // The desktop's backends that serve its sessions, as given.
    const std::vector<std::string>& desktopBackends() const { return options_.desktopBackends; }
    PortalRemoteDesktop(const PortalRemoteDesktop&) = delete;
    PortalRemoteDesktop& operator=(const PortalRemoteDesktop&) = delete;

    // Sets up a new session unless one is starting or started with both devices; a set-up past its bound is
    // closed first. A session without the keyboard goes on meanwhile: the new one replaces it once started,
    // and if it does not start the old one is the session again. Also how the user is asked again.
    void start();
    // Whether to start again by itself when the portal appears on the bus after it was unavailable (on by
    // default; off once another backend has taken over).
    void askWhenThePortalAppears(bool ask);

    // Started while a session without the keyboard goes on beside a new set-up.
    State state() const;
    // The new set-up's (none, or noAnswer) while one goes on beside a session without the keyboard.
    Cause cause() const;
    // Whether the user is being asked again while a session without the keyboard goes on.
    bool askingAgain() const;
    // The session's path; empty unless started.
    std::string session() const;
    // The devices the user granted; 0 unless started.
    uint32_t devices() const;
    // The RemoteDesktop interface's version; 0 until read.
    uint32_t version() const;
    // Which frontend serves the portal, for the log: its program's own words and the interface's version
    // ("xdg-desktop-portal 1.16.0, RemoteDesktop version 1"), or the version alone where the program is not
    // asked or does not say; empty until the version is read.
    std::string frontend() const;
    std::optional<Stream> stream() const;
    // What went wrong last, for the log; empty when nothing did.
    std::string problem() const;
    // Called on the connection's thread (or, when a set-up passes its bound, on the bound's) after every
    // change of state or cause, and once the frontend is known. Setting another waits for a call of the last
    // one still running on another thread, so that whoever drops theirs is not called afterwards.
    void setObserver(std::function<void(State)> observer);

    // Each is dropped unless the session is started with its device.
    void pointerMotion(double dx, double dy);
    void pointerMotionAbsolute(uint32_t stream, double x, double y);
    void pointerButton(int32_t evdevButton, bool pressed);
    // Smooth scrolling in the compositor's scroll units; `finish` ends the series.
    void pointerAxis(double dx, double dy, bool finish);
    // Wheel steps: axis 0 vertical, 1 horizontal; positive steps scroll down or right.
    void pointerAxisDiscrete(uint32_t axis, int32_t steps);
    void keyboardKeycode(int32_t evdevKey, bool pressed);

private:
    void becomeLocked(State state, Cause cause, std::string problem, std::unique_lock<std::mutex>& lock);
    // The new set-up beside a kept session ended as `state`: the kept one is the session again.
    void keepLocked(State state, std::string problem, std::unique_lock<std::mutex>& lock);
    void tellObserver(State state);
    void fail(uint64_t attempt, State state, Cause cause, std::string problem);
    // A request failed at the bus: an answer that did not come may come next time.
    void failed(uint64_t attempt, const std::string& error);
    void answered(uint64_t attempt, uint32_t response);
    // The session the portal gave `attempt` is over for `cause`.
    void sessionEnded(const std::string& session, Cause cause, std::string problem);
    void ownerChanged(const std::string& name, bool frontend, const std::string& oldOwner,
                      const std::string& newOwner);
    void watchBound();
    void createSession(uint64_t attempt);
    void selectDevices(uint64_t attempt, const std::string& session);
    void selectScreen(uint64_t attempt, const std::string& session);
    void startSession(uint64_t attempt, const std::string& session);
    // The handle token of the request that `attempt` sends next for `session`, noted as its pending one; none
    // when the set-up is no longer wanted.
    std::optional<std::string> beginRequest(uint64_t attempt, const std::string& session);
    // The pending request of `attempt` was answered.
    void endRequest(uint64_t attempt);
    // A set-up given up: its request, which the portal has not answered, and its session.
    struct Pending {
        std::string request;
        std::string session;
    };
    std::optional<Pending> takePendingLocked();
    void giveUpLater(const std::optional<Pending>& setUp);
    // Finds which backend serves the portal (the frontend's program says which rules it follows, and its
    // RemoteDesktop version where it does not), then runs `then`.
    void learnBackend(uint64_t attempt, uint32_t version, std::function<void()> then);
    // The frontend of `attempt` is known: its program says `program` (none where it is not asked or does not
    // say) and its interface is `version`.
    void noteFrontend(uint64_t attempt, uint32_t version, const std::optional<std::string>& program);
    void say(const std::string& line) const;
    void started(uint64_t attempt, const std::string& session, const PortalConnection::Results& results);
    std::optional<std::string> storedToken() const;
    void storeToken(const std::string& token) const;
    // Once per problem with the token's file; empty when it was read again.
    void sayTokenProblem(const std::string& problem) const;
    // The session path when started with `device`.
    std::optional<std::string> sessionFor(uint32_t device);
    // A button or key going down or up, by its code: what the desktop holds down is kept track of.
    struct Press {
        int32_t code = 0;
        bool down = false;
    };
    void notify(uint32_t device, const char* method, const PortalConnection::Results& options,
                PortalConnection::ArgumentWriter arguments, std::optional<Press> press = std::nullopt);
    // Queues the releases of what the desktop holds down in `session`, sent even once it is no longer the
    // session (under queueMutex_).
    void queueReleasesLocked(const std::string& session);
    // Closes a session of ours that the desktop may still hold buttons or keys down in, once their releases
    // are answered.
    void closeAfterReleases(const std::string& session);
    void sendNext();
    void sendOne();

    struct Notification {
        uint32_t device = 0;
        std::string session;
        std::string method;
        PortalConnection::Results options;
        PortalConnection::ArgumentWriter arguments;
        std::optional<Press> press;
        // A release for a session on its way out: sent though it is no longer the session.
        bool leaving = false;
        // No call: the session is closed here, once everything before it is answered.
        bool closesSession = false;
    };
    // What the desktop holds down, by session: each button and key sent down and not up since, by device,
    // method and code (under queueMutex_).
    using Held = std::tuple<uint32_t, std::string, int32_t>;
    std::map<std::string, std::set<Held>> down_;

    Options options_;
    mutable std::mutex mutex_;
    State state_ = State::unavailable;
    Cause cause_ = Cause::none;
    bool closing_ = false; // the destructor has begun: nothing starts any more
    bool askWhenThePortalAppears_ = true;
    uint64_t attempt_ = 0;
    std::string session_;
    uint32_t devices_ = 0;
    uint32_t version_ = 0;
    std::string frontend_;
    bool screenCast_ = false;
    std::optional<Stream> stream_;
    std::string problem_;
    // What was said last of the token's file, under mutex_.
    mutable std::string tokenProblem_;
    std::optional<Pending> pending_; // the set-up's request that the portal has not answered yet
    std::atomic<double> smoothVerticalSign_{1.0};
    // Which way smooth scrolling went out last, so that each change is said once.
    enum class Scrolling { asSent, turned, unknown };
    std::atomic<Scrolling> scrolling_{Scrolling::asSent};
    // Stops asking the frontend's program, so that the end does not wait for its answer.
    std::stop_source asking_;
    // A session granted without the keyboard, which goes on while the user is asked again (state_ is then
    // the new set-up's, starting).
    struct Kept {
        std::string session;
        uint32_t devices = 0;
        std::optional<Stream> stream;
        sdbus::Slot watch;
    };
    std::optional<Kept> kept_;
    // Watches of sessions that are over, dropped at the next start or at the end: one may be running the
    // very handler that let go of it.
    std::vector<sdbus::Slot> staleWatches_;
    ObserverSlot<State> observer_;
    std::atomic<bool> notifyFailed_{false};
    std::mutex queueMutex_;
    std::deque<Notification> queue_;
    bool sending_ = false;
    std::condition_variable sendingEnded_; // sending_ went false
    bool letGo_ = false;          // the destructor has begun: only the releases go out, nothing new is taken
    bool sendingStopped_ = false; // the destructor has let go: nothing more goes out
    sdbus::Slot closedWatch_;
    std::vector<sdbus::Slot> ownerWatches_;
    // When the set-up under way passes its bound (under mutex_); the bound's thread waits for it.
    std::optional<std::chrono::steady_clock::time_point> answerDeadline_;
    std::condition_variable boundChanged_;
    // Stopped first, and the connection's thread next, before anything their handlers use goes; the
    // pointer itself is not changed until both threads are joined.
    std::unique_ptr<PortalConnection> connection_;
    // Owned here, stopped and joined first in the destructor.
    std::thread boundThread_;
};

} // namespace velto
