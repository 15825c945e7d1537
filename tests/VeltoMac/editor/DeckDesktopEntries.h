#pragma once

// Desktop entries in a temporary XDG data tree for the editor's tests that read real applications: a few
// installed apps with icons of their own in the user's folder, and one entry outside the application
// folders. GLib reads the XDG variables once per process, so the tree is made as a global test environment,
// before anything asks; the system's folders stay behind the user's so the icon themes are still found.

#include "tests/support/ScopedTemporaryDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace velto::test {

class DeckDesktopEntries : public ::testing::Environment {
public:
    struct App {
        const char* id;
        const char* name;
        const char* top;
        const char* bottom;
        const char* letter;
    };
    // Installed in the user's application folder.
    static inline const std::vector<App> apps{
        {"org.velto.test.Notes", "Notes", "#ffd60a", "#ff9f0a", "N"},
        {"org.velto.test.Sketch", "Sketch", "#ff6b6b", "#c0392b", "S"},
        {"org.velto.test.Mail", "Mail", "#64d2ff", "#0a84ff", "M"},
        {"org.velto.test.Music", "Music", "#ff7eb3", "#ff2d55", "♪"},
        {"org.velto.test.Terminal", "Terminal", "#4a4f5a", "#1c1e22", ">"},
        {"org.velto.test.Photos", "Photos", "#a0e86f", "#30b158", "P"},
        {"org.velto.test.Calendar", "Calendar", "#ffffff", "#d9d9de", "14"},
        {"org.velto.test.Browser", "Browser", "#5ee7df", "#2b86c5", "B"},
    };
    static inline std::filesystem::path root;

    static std::string installed(const std::string& id) {
        return (root / "home/applications" / (id + ".desktop")).string();
    }
    // An entry with a valid body but outside every application folder.
    static std::string outside() { return (root / "elsewhere/org.velto.test.Rogue.desktop").string(); }

    void SetUp() override {
        directory_ = std::make_unique<ScopedTemporaryDirectory>();
        root = directory_->path();
        ::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
        std::filesystem::create_directories(root / "home/applications");
        std::filesystem::create_directories(root / "elsewhere");
        std::filesystem::create_directories(root / "home/icons/hicolor/scalable/apps");
        std::ofstream(root / "home/icons/hicolor/index.theme")
            << "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n"
               "[scalable/apps]\nSize=64\nMinSize=1\nMaxSize=512\nType=Scalable\n";
        for (const auto& app : apps) {
            entry(installed(app.id), app.name, app.id);
            icon(root / "home/icons/hicolor/scalable/apps" / (std::string(app.id) + ".svg"), app);
        }
        entry(outside(), "Rogue", "org.velto.test.Rogue");
        std::ofstream(root / "home/applications/readme.txt") << "not an application\n";
    }
    void TearDown() override { directory_.reset(); }

private:
    static void entry(const std::string& file, const char* name, const char* icon) {
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=true\nName=" << name
                            << "\nIcon=" << icon << "\n";
    }
    static void icon(const std::filesystem::path& file, const App& app) {
        const bool light = std::string(app.top) == "#ffffff";
        std::ofstream(file)
            << "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64' width='64' height='64'>"
            << "<defs><linearGradient id='g' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='"
            << app.top << "'/><stop offset='1' stop-color='" << app.bottom << "'/></linearGradient></defs>"
            << "<rect x='4' y='4' width='56' height='56' rx='13' fill='url(#g)'/>"
            << "<text x='32' y='43' font-family='DejaVu Sans, sans-serif' font-size='28' font-weight='bold' "
            << "text-anchor='middle' fill='" << (light ? "#ff3b30" : "white") << "'>" << app.letter
            << "</text></svg>";
    }
    std::unique_ptr<ScopedTemporaryDirectory> directory_;
};

} // namespace velto::test
