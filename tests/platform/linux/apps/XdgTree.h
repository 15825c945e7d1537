#pragma once

// Desktop entries in a temporary XDG data tree: the user's folder, two system folders and a folder outside
// them, with the user's configuration beside them; a third system folder (sys3) is missing, for tests that
// make it. GLib reads the XDG variables once per process, so the tree is made (as a global test environment,
// registered once) before anything asks it.

#include "tests/support/ScopedTemporaryDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace velto::test {

class XdgTree : public ::testing::Environment {
public:
    static inline std::filesystem::path root;

    void SetUp() override {
        directory_ = std::make_unique<test::ScopedTemporaryDirectory>();
        root = directory_->path();
        ::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_DIRS",
                 ((root / "sys1").string() + ":" + (root / "sys2").string() + ":" + (root / "sys3").string())
                     .c_str(),
                 1);
        ::setenv("LANGUAGE", "de", 1);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

        write("home/applications/org.example.Editor.desktop", "Name=Editor\nName[de]=Redakteur\n");
        write("sys1/applications/org.example.Editor.desktop",
              "Name=System Editor\n"); // shadowed by the user's
        write("sys1/applications/google-chrome.desktop", "Name=Google Chrome\n");
        write("sys1/applications/kde/org.example.Sub.desktop", "Name=Sub\n");
        write("sys1/applications/Unnamed.desktop", "");
        write("sys1/applications/EmptyLocal.desktop", "Name=Plain\nName[de]=\n");
        write("sys2/applications/Deleted.desktop", "Name=Deleted\nHidden=true\n");
        write("sys2/applications/Missing.desktop", "Name=Missing\nTryExec=/nonexistent/velto-test-program\n");
        write("sys2/applications/Link.desktop", "Name=Link\n", "Link");
        // Deeper sub-folders, and one linked from elsewhere.
        write("sys1/applications/wine/Programs/Deep.desktop", "Name=Deep\n");
        write("linked/Through.desktop", "Name=Through\n");
        std::filesystem::create_directory_symlink(root / "linked", root / "home/applications/linked");
        write("elsewhere/Rogue.desktop", "Name=Rogue\n");
        write("elsewhere/org.example.Editor.desktop", "Name=Copy\n");

        // The desktop's default browser and file manager, and a window class claimed by an entry.
        write("home/applications/org.example.Browser.desktop",
              "Name=Browser\nMimeType=x-scheme-handler/https;\n");
        write("sys1/applications/org.example.Files.desktop",
              "Name=Files\nMimeType=inode/directory;\nStartupWMClass=FilesWindow\n");
        std::filesystem::create_directories(root / "config");
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\n"
               "x-scheme-handler/https=org.example.Browser.desktop\n"
               "inode/directory=org.example.Files.desktop\n"
               "x-scheme-handler/velto-test=org.example.Recorder.desktop\n"
               "x-scheme-handler/velto-env=org.example.Environment.desktop\n"
               "text/plain=org.example.Environment.desktop\n"
               "application/octet-stream=org.example.Environment.desktop\n";

        // An app that reports each launch as a line of `launches`: the entry it was started from, whether it
        // leads a session of its own, its process and its arguments.
        app("record", "Recorder",
            "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
            "line=\"$(basename \"$GIO_LAUNCHED_DESKTOP_FILE\") $([ \"$sid\" = $$ ] && echo "
            "session || echo shared) $$ $(printf '[%s]' \"$@\")\"\n"
            "echo \"$line\" >> \"$(dirname \"$0\")/launches\"\n",
            " --from-entry %U", "x-scheme-handler/velto-test;");
        // An app that writes the environment it got to environment-<the last part of its argument>.
        app("environment", "Environment",
            "out=\"$(dirname \"$0\")/environment-$(basename \"$1\")\"\n"
            "env > \"$out.part\"; mv \"$out.part\" \"$out\"\n",
            " %u", "x-scheme-handler/velto-env;text/plain;application/octet-stream;");

        // The camera app, known by its category.
        write("sys2/applications/org.example.Camera.desktop",
              "Name=Camera\nCategories=AudioVideo;Video;Camera;\n");

        // Icons: one in the user's hicolor theme, one by its file, one missing.
        write("home/applications/Themed.desktop", "Name=Themed\nIcon=velto-test-app\n");
        write("home/applications/ByFile.desktop", "Name=ByFile\nIcon=" + (root / "blue.svg").string() + "\n");
        write("home/applications/Missing.desktop", "Name=Missing\nIcon=velto-no-such-icon\n");
        std::filesystem::create_directories(root / "home/icons/hicolor/scalable/apps");
        std::ofstream(root / "home/icons/hicolor/index.theme")
            << "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n"
               "[scalable/apps]\nSize=48\nMinSize=1\nMaxSize=512\nType=Scalable\n";
        square(root / "home/icons/hicolor/scalable/apps/velto-test-app.svg", "#ff0000");
        square(root / "blue.svg", "#0000ff");
    }
    void TearDown() override { directory_.reset(); }

private:
    static void square(const std::filesystem::path& file, const char* fill) {
        std::ofstream(file)
            << "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16' width='16' height='16'>"
            << "<rect x='2' y='2' width='12' height='12' fill='" << fill << "'/></svg>";
    }
    // The script `program` (its body after the #! line) and its entry org.example.<name>.desktop in the
    // user's folder, run with `arguments`, for `types`.
    static void app(const std::string& program, const std::string& name, const std::string& body,
                    const std::string& arguments, const std::string& types) {
        const auto script = root / program;
        std::ofstream(script) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        entry("home/applications/org.example." + name + ".desktop",
              "Name=" + name + "\nExec=" + script.string() + arguments + "\nMimeType=" + types + "\n");
    }
    // An entry with its own Exec line.
    static void entry(const std::string& relative, const std::string& body) {
        std::ofstream(root / relative) << "[Desktop Entry]\nType=Application\n" << body;
    }
    static void write(const std::string& relative, const std::string& body,
                      const char* type = "Application") {
        const auto file = root / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "[Desktop Entry]\nType=" << type << "\nExec=true\n" << body;
    }
    std::unique_ptr<test::ScopedTemporaryDirectory> directory_;
};

inline std::string at(const std::string& relative) {
    return (XdgTree::root / relative).string();
}

} // namespace velto::test
