#include "platform/linux/apps/DesktopSystemTools.h"

#include "tests/platform/linux/apps/XdgTree.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

// Writes what the tools start into one list.
struct Started final : AppOpener, ProcessLauncher {
    std::vector<std::string> lines;
    void openApplication(const std::string& path) override { lines.push_back("open " + path); }
    void launchInBackground(const std::string&) override {}
    void openNewInstance(const std::string&, const std::vector<std::string>&) override {}
    void openURL(const std::string&, const std::optional<std::string>&, bool) override {}
    void launch(const std::string& executable, const std::vector<std::string>& arguments) override {
        std::string line = "run " + executable;
        for (const auto& a : arguments)
            line += " " + a;
        lines.push_back(line);
    }
    bool isExecutableFile(const std::string&) override { return false; }
};

TEST(DesktopSystemToolsTest, StartsTheInstalledToolOrNothing) {
    struct Case {
        std::vector<std::string> installed;
        std::function<void(DesktopSystemTools&)> press;
        std::vector<std::string> started;
    };
    const Case cases[] = {
        {{"flameshot", "spectacle"}, &DesktopSystemTools::screenshot, {"run /bin/spectacle --region"}},
        {{"flameshot"}, &DesktopSystemTools::screenshot, {"run /bin/flameshot gui"}},
        {{}, &DesktopSystemTools::screenshot, {}},
        {{"peek", "kooha"}, &DesktopSystemTools::screenRecording, {"run /bin/kooha"}},
        {{"gnome-screenshot"}, &DesktopSystemTools::screenRecording, {}},
        {{},
         &DesktopSystemTools::cameraPreview,
         {"open " + test::at("sys2/applications/org.example.Camera.desktop")}},
        {{}, &DesktopSystemTools::sleepDisplays, {"displays off"}},
        {{}, &DesktopSystemTools::lockScreen, {"lock"}},
    };
    for (const auto& c : cases) {
        auto started = std::make_shared<Started>();
        DesktopSystemTools tools({started, started,
                                  [&] {
                                      started->lines.push_back("displays off");
                                      return true;
                                  },
                                  [&] {
                                      started->lines.push_back("lock");
                                      return true;
                                  },
                                  [&](const std::string& name) {
                                      const bool there = std::find(c.installed.begin(), c.installed.end(),
                                                                   name) != c.installed.end();
                                      return there ? "/bin/" + name : std::string();
                                  }});
        c.press(tools);
        EXPECT_EQ(started->lines, c.started);
    }
    // A desktop without a display sleep or a session lock says so.
    DesktopSystemTools none({});
    EXPECT_FALSE(none.sleepDisplays());
    EXPECT_FALSE(none.lockScreen());
}

} // namespace
} // namespace velto
