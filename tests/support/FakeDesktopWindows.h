#pragma once

#include "VeltoMacKit/actions/DesktopWindows.h"
#include "VeltoMacKit/actions/RunningApplications.h"

#include <map>
#include <string>

namespace velto::test {

class FakeRunningApplications final : public RunningApplications {
public:
    std::map<std::string, std::vector<int32_t>> apps;
    std::vector<int32_t> processIDs(const std::string& desktopID) override {
        const auto found = apps.find(desktopID);
        return found == apps.end() ? std::vector<int32_t>{} : found->second;
    }
};

// Windows and screens in memory; every request is recorded as a line such as "size 7 720x875".
class FakeDesktopWindows final : public DesktopWindows {
public:
    std::map<int32_t, WindowID> focused;
    std::map<WindowID, std::optional<Rect>> frames;
    std::map<WindowID, std::optional<bool>> fullScreen;
    std::vector<Screen> screenList;
    std::optional<Screen> main;
    bool fullScreenFails = false;
    std::vector<std::string> requests;

    std::optional<WindowID> focusedWindow(int32_t processID) override {
        const auto found = focused.find(processID);
        if (found == focused.end()) return std::nullopt;
        return found->second;
    }
    // Those with a focused window, in the order asked.
    std::vector<int32_t> windowOwners(const std::vector<int32_t>& processIDs) override {
        std::vector<int32_t> owners;
        for (const auto pid : processIDs)
            if (focused.contains(pid)) owners.push_back(pid);
        return owners;
    }
    std::optional<Rect> frame(WindowID window) override { return frames[window]; }
    std::vector<Screen> screens() override { return screenList; }
    std::optional<Screen> mainScreen() override { return main; }
    void setSize(WindowID window, Size2 size) override {
        requests.push_back("size " + std::to_string(window) + " " + number(size.width) + "x" +
                           number(size.height));
    }
    void setPosition(WindowID window, Vec2 topLeft) override {
        requests.push_back("move " + std::to_string(window) + " " + number(topLeft.x) + "," +
                           number(topLeft.y));
    }
    std::optional<bool> isFullScreen(WindowID window) override { return fullScreen[window]; }
    bool setFullScreen(WindowID window, bool value) override {
        requests.push_back("fullscreen " + std::to_string(window) + " " + (value ? "on" : "off"));
        return !fullScreenFails;
    }

private:
    static std::string number(double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
        return s;
    }
};

} // namespace velto::test
