#pragma once

// The desktop services a deck press drives, each behind a small port: the applications and their windows,
// the clipboard, opening apps and links, launching programs, the desktop's own tools, the in-process actions,
// the streaming studio and the media players. The hub passes the real ones; tests pass fakes.

#include "VeltoMacKit/actions/MenuItemClicker.h"
#include "VeltoMacKit/actions/OffThreadCalls.h"
#include "VeltoMacKit/deck/DeckMediaKey.h"
#include "VeltoMacKit/deck/DeckMenuAction.h"
#include "VeltoMacKit/deck/DeckOperation.h"
#include "VeltoMacKit/deck/DeckTile.h"
#include "input/InputInjector.h"
#include "input/SystemShortcut.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// Applications by desktop-file ID (without ".desktop").
class DesktopApplications {
public:
    struct Instance {
        int32_t processID = 0;
        // It shows a window: it has come up far enough to be used.
        bool finishedLaunching = false;
        bool operator==(const Instance&) const = default;
    };

    virtual ~DesktopApplications() = default;
    // The ID of the app in front; none when no app is, or the one in front has no ID.
    virtual std::optional<std::string> frontmostBundleID() = 0;
    // Every running instance of the app, the longest-running first; empty when none runs.
    virtual std::vector<Instance> running(const std::string& bundleID) = 0;
    virtual void hide(int32_t processID) = 0;
    // Asks the process's windows to close, as the desktop's own close does: an ordinary quit request, which
    // the app may answer by asking the user. Never a signal. False when it shows no window to ask.
    virtual bool terminate(int32_t processID) = 0;
    // Hides every app's windows but those of the app in front.
    virtual void hideOthers() = 0;
    // Why this desktop does not let the program find, hide, tile or bring forward other apps' windows (a
    // Wayland session); none where it does.
    virtual std::optional<std::string> windowControlUnavailable() { return std::nullopt; }
};

// The clipboard as plain text.
class Pasteboard {
public:
    // Its text, none when it holds no text.
    using TextHandler = std::function<void(std::optional<std::string>)>;

    virtual ~Pasteboard() = default;
    // Asks the clipboard's owner for its text and returns at once: another program may take its time to
    // answer. `done` runs once, on any thread, with the answer or none when the owner gave none in time.
    virtual void readText(TextHandler done) = 0;
    // Grows each time anything takes the clipboard.
    virtual int64_t changeCount() = 0;
};

// Opens applications by their entry's path and links by their scheme's handler. Nothing here waits for what
// it started. Each answers why the system would not open or launch it, in the system's own words, or none
// once it was handed over; the press goes on either way.
class AppOpener {
public:
    using Failure = std::optional<std::string>;

    virtual ~AppOpener() = default;
    // Brings the app forward, launching it when it does not run.
    [[nodiscard]] virtual Failure openApplication(const std::string& path) = 0;
    // Launches the app without bringing it forward; returns when the launch has been handed over.
    [[nodiscard]] virtual Failure launchInBackground(const std::string& path) = 0;
    // Starts the app's program with these arguments, each passed as it is (an app that runs already may hand
    // them to its running copy).
    [[nodiscard]] virtual Failure openNewInstance(const std::string& path,
                                                  const std::vector<std::string>& arguments) = 0;
    // Opens the link with the app at `application`, or with its scheme's default handler without one.
    [[nodiscard]] virtual Failure openURL(const std::string& url,
                                          const std::optional<std::string>& application, bool activates) = 0;
};

// Starts programs with an exact argument list, never through a shell, and never waits for them.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // A program that cannot be started is dropped without a word.
    virtual void launch(const std::string& executable, const std::vector<std::string>& arguments) = 0;
    virtual bool isExecutableFile(const std::string& path) = 0;
};

// The desktop's own tools; a key whose tool the desktop lacks does nothing.
class SystemTools {
public:
    virtual ~SystemTools() = default;
    // What this desktop lacks for a key of the kind, as a clause ("no camera app is installed"); none when it
    // has what the key needs. Asked by the editor, from its own thread.
    virtual std::optional<std::string> missing(DeckOperation::Kind kind) {
        (void)kind;
        return std::nullopt;
    }
    // Why the camera app could not be opened; none once it was.
    virtual std::optional<std::string> cameraPreview() = 0;
    // The interactive screenshot, to the clipboard where the tool allows it.
    // Each false when the desktop has no way to do it, or it failed.
    virtual bool screenshot() = 0;
    // Starts a recording, or stops the one this started; answers once the recorder has, with what became of
    // the press as a sentence ("screen recording started").
    virtual std::string screenRecording() = 0;
    virtual bool sleepDisplays() = 0;
    // None once the screen is locked; else why it is not, as a clause for the user ("logind is not running").
    virtual std::optional<std::string> lockScreen() = 0;
};

// Media players, each told by its name on the desktop's media-player interface ("spotify").
class MediaPlayerRemote {
public:
    virtual ~MediaPlayerRemote() = default;
    // Play/pause, next or previous. `done` is called exactly once, on any thread: false when no such player
    // runs or it did not take the command.
    virtual void press(const std::string& player, DeckMediaKey key, std::function<void(bool)> done) = 0;
};

// The streaming studio's remote control.
class StudioRemote {
public:
    virtual ~StudioRemote() = default;
    // Connects unless connected or connecting.
    virtual void connectIfNeeded() = 0;
    virtual void setScene(std::string name) = 0;
};

// The actions that run inside this process: key strokes, menus, windows, scripts, media keys and mutes.
class DesktopActions {
public:
    virtual ~DesktopActions() = default;
    virtual void postKeystroke(uint16_t keyCode, EventFlags flags) = 0;
    // The user's own combination for that system action; nothing when there is none.
    virtual void postShortcut(SystemShortcut::Identifier identifier) = 0;
    // False when the key could not be posted.
    virtual bool postMediaKey(DeckMediaKey key) = 0;
    // Another application answers in its own time: the press waits for it off the caller's executor.
    virtual boost::asio::awaitable<MenuItemClicker::Outcome>
    pressMenuItem(DeckMenuAction action, std::optional<std::string> bundleID) = 0;
    virtual bool tile(DeckTile tile, const std::optional<std::string>& bundleID) = 0;
    virtual bool toggleFullScreen(const std::optional<std::string>& bundleID) = 0;
    // Runs the script to its end off the caller's executor; the sentence that explains a failure, or none.
    virtual boost::asio::awaitable<std::optional<std::string>> scriptFailure(std::string source) = 0;
    // Each answers the state after the toggle: live 0, muted 1, unavailable 2.
    virtual uint8_t toggleMicrophone() = 0;
    virtual uint8_t toggleOutput() = 0;
    // Whether the desktop's window overview is showing.
    virtual bool overviewOnScreen() = 0;
};

struct DeckDesktop {
    std::shared_ptr<DesktopApplications> applications;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<AppOpener> opener;
    std::shared_ptr<ProcessLauncher> processes;
    std::shared_ptr<SystemTools> tools;
    std::shared_ptr<DesktopActions> actions;
    std::shared_ptr<StudioRemote> studio;
    // None leaves a player's keys without effect.
    std::shared_ptr<MediaPlayerRemote> players;
    // The catalogue's identifier of an app, by its desktop-file ID; without it an ID is taken as it is.
    std::function<std::optional<std::string>(const std::string& bundleID)> catalogueIdentifier;
    // Where the calls that may block run (opening an app asks the window manager and /proc for a running
    // copy, then forks and waits for the exec), away from the hub's executor; none makes each where it is
    // asked for. Those calls use the ports above: the application gives a stopping handle
    // (OffThreadCalls::stoppingHandle), and it is declared last, so that the last copy of the desktop waits
    // for the calls under way before the ports go.
    std::shared_ptr<OffThreadCalls> offThread;
};

} // namespace velto
