#pragma once

// Fakes of the ports the phone-surface publishers read: the running applications, the desktop's dock, the
// key icons, who records from a microphone and which process belongs to which app.

#include "VeltoMacKit/surfaces/DesktopDock.h"
#include "VeltoMacKit/surfaces/DeviceActivity.h"
#include "VeltoMacKit/surfaces/KeyIcons.h"
#include "VeltoMacKit/surfaces/ProcessApplications.h"
#include "VeltoMacKit/surfaces/Workspace.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

// Running applications set by the test; notify() tells the observers as the desktop would.
class FakeWorkspace final : public Workspace {
public:
    std::vector<RunningApplication> running;
    std::optional<RunningApplication> frontmost;

    static RunningApplication app(std::string bundleID, std::string name = {}) {
        RunningApplication a;
        a.bundleID = std::move(bundleID);
        if (!name.empty()) a.localizedName = std::move(name);
        return a;
    }
    void launch(const std::string& bundleID) { running.push_back(app(bundleID)); }
    void terminate(const std::string& bundleID) {
        std::erase_if(running, [&](const RunningApplication& a) { return a.bundleID == bundleID; });
    }
    void notify(Change change) {
        for (const auto& [id, observer] : observers)
            observer(change);
    }

    std::vector<RunningApplication> runningApplications() override { return running; }
    std::optional<RunningApplication> frontmostApplication() override { return frontmost; }
    ObserverID addObserver(Observer observer) override {
        observers.emplace(++lastID, std::move(observer));
        return lastID;
    }
    void removeObserver(ObserverID id) override { observers.erase(id); }

    std::map<ObserverID, Observer> observers;
    ObserverID lastID = 0;
};

class FakeDesktopDock final : public DesktopDock {
public:
    std::vector<Tile> list;
    bool canRead = true;
    std::vector<Tile> tiles() override { return list; }
    bool readable() override { return canRead; }
};

// Icons made of text, so a test can tell what was drawn: "<path>@<pixels>" (with " v<version>" when the app
// has one) and "op:<kind>:lit" or ":dim". A size set for a path and pixel count pads that icon to that many
// bytes; an undrawable path gives none.
class FakeKeyIcons final : public KeyIcons {
public:
    std::map<std::string, std::string> versions;
    std::map<std::pair<std::string, int>, std::size_t> sizes;
    std::vector<std::string> undrawable;
    int appDraws = 0;
    int operationDraws = 0;

    static std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

    std::optional<std::vector<uint8_t>> appIconPNG(const std::string& appPath, int pixels) override {
        ++appDraws;
        if (std::find(undrawable.begin(), undrawable.end(), appPath) != undrawable.end()) return std::nullopt;
        const auto version = appVersion(appPath);
        auto out = bytes(appPath + "@" + std::to_string(pixels) + (version ? " v" + *version : ""));
        if (const auto size = sizes.find({appPath, pixels}); size != sizes.end()) out.resize(size->second, 0);
        return out;
    }
    std::optional<std::string> appVersion(const std::string& appPath) override {
        const auto found = versions.find(appPath);
        return found == versions.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::vector<uint8_t> operationIconPNG(DeckOperation::Kind kind, bool lit) override {
        ++operationDraws;
        return bytes("op:" + std::string(rawValue(kind)) + ":" + (lit ? "lit" : "dim"));
    }
};

class FakeAudioCaptureClients final : public AudioCaptureClients {
public:
    std::vector<std::string> capturing;
    std::vector<std::string> capturingApplications() override { return capturing; }
};

class FakeProcessApplications final : public ProcessApplications {
public:
    std::map<int32_t, std::string> apps;
    std::optional<std::string> bundleID(int32_t processID) override {
        const auto found = apps.find(processID);
        return found == apps.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
};

} // namespace velto::test
