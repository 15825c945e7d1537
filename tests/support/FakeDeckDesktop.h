#pragma once

// Fakes of every deck-press port, writing what they are asked to do into one journal stamped with the
// virtual time in milliseconds ("120 open /apps/a.desktop"), so a test compares a whole run in one list.

#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/actions/DeckDesktop.h"

#include <fmt/format.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velto::test {

struct DeckJournal {
    explicit DeckJournal(const SleepClock& clock)
        : clock(clock)
        , origin(clock.now()) {}
    void add(const std::string& line) {
        lines.push_back(fmt::format("{} {}", origin.durationTo(clock.now()).count() / 1'000'000, line));
    }
    const SleepClock& clock;
    SleepInstant origin;
    std::vector<std::string> lines;
};

// Each argument in brackets, so an empty one shows.
inline std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "[" : " [") + p + "]";
    return out;
}

// Apps by ID; opening an app's entry ("/apps/<ID>.desktop") runs it and, unless it is shy, brings it forward.
class FakeDesktopApplications final : public DesktopApplications {
public:
    explicit FakeDesktopApplications(DeckJournal& journal)
        : journal_(journal) {}

    std::optional<std::string> frontmost;
    std::map<std::string, std::vector<Instance>> apps;
    // Apps that ignore a quit request.
    std::vector<std::string> stubborn;
    // Processes that show no window, so there is nothing to ask to close.
    std::vector<int32_t> windowless;

    // Why windows cannot be managed here (a Wayland session); none where they can.
    std::optional<std::string> windowsUnavailable;

    std::optional<std::string> frontmostBundleID() override { return frontmost; }
    std::optional<std::string> windowControlUnavailable() override { return windowsUnavailable; }
    std::vector<Instance> running(const std::string& bundleID) override {
        auto it = apps.find(bundleID);
        return it == apps.end() ? std::vector<Instance>{} : it->second;
    }
    void hide(int32_t processID) override { journal_.add(fmt::format("hide {}", processID)); }
    bool terminate(int32_t processID) override {
        journal_.add(fmt::format("quit {}", processID));
        if (std::find(windowless.begin(), windowless.end(), processID) != windowless.end()) return false;
        for (auto& [id, instances] : apps)
            if (std::find(stubborn.begin(), stubborn.end(), id) == stubborn.end())
                std::erase_if(instances, [&](const Instance& i) { return i.processID == processID; });
        std::erase_if(apps, [](const auto& entry) { return entry.second.empty(); });
        return true;
    }
    void hideOthers() override { journal_.add("hide others"); }

    void launch(const std::string& id, bool forward) {
        if (apps[id].empty()) apps[id].push_back({int32_t(100 + apps.size()), true});
        if (forward) frontmost = id;
    }

private:
    DeckJournal& journal_;
};

class FakePasteboard final : public Pasteboard {
public:
    std::optional<std::string> contents;
    int64_t count = 7;
    // Set: reads wait until it is answered.
    bool holdReads = false;
    std::vector<TextHandler> heldReads;
    void readText(TextHandler done) override {
        if (holdReads)
            heldReads.push_back(std::move(done));
        else
            done(contents);
    }
    int64_t changeCount() override { return count; }
};

// Opens nothing and finds nothing wrong; a test overrides what it watches.
class QuietAppOpener : public AppOpener {
public:
    Failure openApplication(const std::string&) override { return std::nullopt; }
    Failure launchInBackground(const std::string&) override { return std::nullopt; }
    Failure openNewInstance(const std::string&, const std::vector<std::string>&) override {
        return std::nullopt;
    }
    Failure openURL(const std::string&, const std::optional<std::string>&, bool) override {
        return std::nullopt;
    }
};

class FakeAppOpener final : public AppOpener {
public:
    FakeAppOpener(DeckJournal& journal, FakeDesktopApplications& apps)
        : journal_(journal)
        , apps_(apps) {}

    // Apps that launch but do not come forward.
    std::vector<std::string> shy;
    // Entries and links the system will not open, with its reason.
    std::map<std::string, std::string> refused;

    Failure openApplication(const std::string& path) override {
        journal_.add("open " + path);
        if (refused.contains(path)) return refused[path];
        if (auto id = idOf(path)) apps_.launch(*id, std::find(shy.begin(), shy.end(), *id) == shy.end());
        return std::nullopt;
    }
    Failure launchInBackground(const std::string& path) override {
        journal_.add("launch in background " + path);
        if (refused.contains(path)) return refused[path];
        if (auto id = idOf(path)) apps_.launch(*id, false);
        return std::nullopt;
    }
    Failure openNewInstance(const std::string& path, const std::vector<std::string>& arguments) override {
        journal_.add("new instance " + path + " " + joined(arguments));
        if (refused.contains(path)) return refused[path];
        return std::nullopt;
    }
    Failure openURL(const std::string& url, const std::optional<std::string>& application,
                    bool activates) override {
        journal_.add("url " + url + (application ? " with " + *application : "") +
                     (activates ? "" : " in background"));
        if (refused.contains(url)) return refused[url];
        return std::nullopt;
    }

private:
    static std::optional<std::string> idOf(const std::string& path) {
        const std::string prefix = "/apps/", suffix = ".desktop";
        if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
        return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    }
    DeckJournal& journal_;
    FakeDesktopApplications& apps_;
};

class FakeProcessLauncher final : public ProcessLauncher {
public:
    explicit FakeProcessLauncher(DeckJournal& journal)
        : journal_(journal) {}
    std::vector<std::string> executables;
    void launch(const std::string& executable, const std::vector<std::string>& arguments) override {
        journal_.add("run " + executable + " " + joined(arguments));
    }
    bool isExecutableFile(const std::string& path) override {
        return std::find(executables.begin(), executables.end(), path) != executables.end();
    }

private:
    DeckJournal& journal_;
};

class FakeSystemTools final : public SystemTools {
public:
    explicit FakeSystemTools(DeckJournal& journal)
        : journal_(journal) {}
    std::optional<std::string> cameraPreview() override {
        journal_.add("camera");
        return cameraFailure;
    }
    bool screenshot() override {
        journal_.add("screenshot");
        return hasCaptureTools;
    }
    std::string screenRecording() override {
        journal_.add("screen recording");
        return hasCaptureTools ? "screen recording started" : "this desktop has no screen recorder";
    }
    std::optional<std::string> cameraFailure;
    // Whether the desktop has anything to take screenshots and recordings with.
    bool hasCaptureTools = true;
    // What the display sleep and the lock answer.
    bool displaysSleep = true;
    // Why the lock fails; none locks.
    std::optional<std::string> lockRefusal;

    bool sleepDisplays() override {
        journal_.add("displays off");
        return displaysSleep;
    }
    std::optional<std::string> lockScreen() override {
        journal_.add("lock");
        return lockRefusal;
    }

private:
    DeckJournal& journal_;
};

class FakeStudioRemote final : public StudioRemote {
public:
    explicit FakeStudioRemote(DeckJournal& journal)
        : journal_(journal) {}
    bool connecting = false;
    void connectIfNeeded() override {
        if (!connecting) journal_.add("studio connect");
        connecting = true;
    }
    void setScene(std::string name) override { journal_.add("studio scene [" + name + "]"); }

private:
    DeckJournal& journal_;
};

// Players answer at once, as `taken` says.
class FakeMediaPlayerRemote final : public MediaPlayerRemote {
public:
    explicit FakeMediaPlayerRemote(DeckJournal& journal)
        : journal_(journal) {}
    bool taken = true;
    void press(const std::string& player, DeckMediaKey key, std::function<void(bool)> done) override {
        journal_.add(fmt::format("player {} {}", player, int(key)));
        done(taken);
    }

private:
    DeckJournal& journal_;
};

// Copy (C with command) takes the clipboard when `selection` is set.
class FakeDesktopActions final : public DesktopActions {
public:
    FakeDesktopActions(DeckJournal& journal, FakePasteboard& pasteboard)
        : journal_(journal)
        , pasteboard_(pasteboard) {}

    bool selection = false;
    bool mediaKeys = true;
    bool windows = true;
    MenuItemClicker::Outcome menuOutcome = MenuItemClicker::Pressed{"Item"};
    std::optional<std::string> scriptFailureText;
    uint8_t microphone = 1;
    uint8_t output = 1;
    bool overview = false;

    void postKeystroke(uint16_t keyCode, EventFlags flags) override {
        journal_.add(fmt::format("key {} {:#x}", keyCode, flags.rawValue));
        if (keyCode == 8 && flags == EventFlags::command() && selection) ++pasteboard_.count;
    }
    void postShortcut(SystemShortcut::Identifier identifier) override {
        journal_.add(fmt::format("shortcut {}", uint32_t(identifier)));
    }
    bool postMediaKey(DeckMediaKey key) override {
        journal_.add(fmt::format("media key {}", int(key)));
        return mediaKeys;
    }
    boost::asio::awaitable<MenuItemClicker::Outcome>
    pressMenuItem(DeckMenuAction action, std::optional<std::string> bundleID) override {
        journal_.add("menu " + action.item.str() + " of " + bundleID.value_or("none"));
        co_return menuOutcome;
    }
    bool tile(DeckTile tile, const std::optional<std::string>& bundleID) override {
        journal_.add(fmt::format("tile {} of {}", int(tile), bundleID.value_or("none")));
        return windows;
    }
    bool toggleFullScreen(const std::optional<std::string>& bundleID) override {
        journal_.add("full screen of " + bundleID.value_or("none"));
        return windows;
    }
    boost::asio::awaitable<std::optional<std::string>> scriptFailure(std::string source) override {
        journal_.add("script " + source);
        co_return scriptFailureText;
    }
    uint8_t toggleMicrophone() override { return microphone; }
    uint8_t toggleOutput() override {
        journal_.add("toggle output");
        return output;
    }
    bool overviewOnScreen() override { return overview; }

private:
    DeckJournal& journal_;
    FakePasteboard& pasteboard_;
};

// The whole fake desktop on one journal.
struct FakeDeckDesktop {
    explicit FakeDeckDesktop(const SleepClock& clock)
        : journal(clock) {}

    DeckJournal journal;
    std::shared_ptr<FakeDesktopApplications> applications =
        std::make_shared<FakeDesktopApplications>(journal);
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakeAppOpener> opener = std::make_shared<FakeAppOpener>(journal, *applications);
    std::shared_ptr<FakeProcessLauncher> processes = std::make_shared<FakeProcessLauncher>(journal);
    std::shared_ptr<FakeSystemTools> tools = std::make_shared<FakeSystemTools>(journal);
    std::shared_ptr<FakeDesktopActions> actions = std::make_shared<FakeDesktopActions>(journal, *pasteboard);
    std::shared_ptr<FakeStudioRemote> studio = std::make_shared<FakeStudioRemote>(journal);
    std::shared_ptr<FakeMediaPlayerRemote> players = std::make_shared<FakeMediaPlayerRemote>(journal);
    // Apps' catalogue identifiers by ID; an ID not listed has none.
    std::shared_ptr<std::map<std::string, std::string>> catalogue =
        std::make_shared<std::map<std::string, std::string>>();

    DeckDesktop ports() const {
        auto identifiers = [catalogue = catalogue](const std::string& id) -> std::optional<std::string> {
            const auto it = catalogue->find(id);
            return it == catalogue->end() ? std::nullopt : std::optional(it->second);
        };
        return {applications, pasteboard, opener,  processes,   tools,
                actions,      studio,     players, identifiers, nullptr};
    }
    void log(const std::string& line) { journal.add("log " + line); }
};

} // namespace velto::test
