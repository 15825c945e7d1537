/*
 * Checks how EwmhWorkspace turns the windows on an openbox desktop into running applications, and
 * how it tells observers about launches, activations and terminations. The fixture fills fake
 * bundles, one known process and a lookup by window class; windows with chosen properties then
 * play the applications. The observer may be called on the workspace's own thread, so it records
 * changes under a mutex, and the tests poll both that record and the workspace's state.
 */
#include "platform/linux/windows/EwmhWorkspace.h"
#include "tests/support/FakeAppBundles.h"
#include "tests/support/OpenboxSuite.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/SurfaceFakes.h"
#include "tests/support/X11AppWindow.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

namespace velto {
namespace {

using Policy = RunningApplication::ActivationPolicy;

class EwmhWorkspaceThreadedTest : public test::OpenboxSuite {
protected:
    void SetUp() override {
        OpenboxSuite::SetUp();
        // A failed assertion in the base SetUp returns only from that function, so it has to be
        // checked here before the display is used.
        if (HasFatalFailure()) return;
        processes->apps[4001] = "org.example.Editor";
        install("org.example.Editor", "org.example.Editor", "Editor");
        // Here the name a window gives differs from the bundle ID: a window of class gedit must be
        // reported as org.gnome.gedit.
        install("gedit", "org.gnome.gedit", "Text Editor");
        install("org.example.Gtk", "org.example.Gtk", "Gtk App");
        install("org.example.Files", "org.example.Files", "Files");
        workspace = std::make_unique<EwmhWorkspace>(EwmhWorkspace::Options{
            displayName(), processes, bundles, [](const std::string& windowClass) {
                return windowClass == "FilesWindow" ? std::optional<std::string>("org.example.Files")
                                                    : std::nullopt;
            }});
        ASSERT_TRUE(workspace->isConnected());
        workspace->addObserver([this](Workspace::Change change) {
            std::lock_guard lock(mutex);
            changes.push_back(change);
        });
    }

    // The candidate and the ID lead to the same path, so the bundle is found by either. Where both
    // are equal, the second entry repeats the first.
    void install(const std::string& candidate, const std::string& id, const std::string& name) {
        const std::string path = "/apps/" + id + ".desktop";
        bundles->installed[candidate] = path;
        bundles->installed[id] = path;
        bundles->files[path] = AppBundles::Bundle{id, std::nullopt, std::nullopt, name};
    }
    // The name is compared only for apps without a bundle ID: "Mystery" finds its window, while
    // "Text Editor" would not find gedit.
    std::optional<RunningApplication> running(const std::string& key) {
        for (const auto& app : workspace->runningApplications())
            if (app.bundleID == key || (!app.bundleID && app.localizedName == key)) return app;
        return std::nullopt;
    }
    // An app in front that has no bundle ID gives nullopt, just as no app in front does.
    std::optional<std::string> front() {
        const auto app = workspace->frontmostApplication();
        return app ? app->bundleID : std::nullopt;
    }
    // The record is never cleared within a test, so callers compare with an earlier count or a
    // minimum.
    int count(Workspace::Change change) {
        std::lock_guard lock(mutex);
        return int(std::count(changes.begin(), changes.end(), change));
    }

    std::shared_ptr<test::FakeProcessApplications> processes =
        std::make_shared<test::FakeProcessApplications>();
    std::shared_ptr<test::FakeAppBundles> bundles = std::make_shared<test::FakeAppBundles>();
    std::mutex mutex;
    std::vector<Workspace::Change> changes;
    // Last, so that its thread has stopped before what its observer touches goes.
    std::unique_ptr<EwmhWorkspace> workspace;
};

TEST_F(EwmhWorkspaceThreadedTest, WindowsAreMappedToTheirApplications) {
    const std::string display = displayName();
    test::X11AppWindow editor(display, {.pid = 4001});
    // The same process as the window above, so the two count as one app. Its process ID decides,
    // although its class matches no bundle.
    test::X11AppWindow editorAgain(display, {.pid = 4001, .wmClass = std::pair("other", "Other")});
    test::X11AppWindow gedit(display, {.wmClass = std::pair("gedit", "Gedit")});
    // No bundle is installed for class x or X, which leaves the GTK application ID to identify the
    // app.
    test::X11AppWindow gtk(display, {.wmClass = std::pair("x", "X"), .gtkApplicationID = "org.example.Gtk"});
    // Neither part of the class is installed; the callback given in SetUp maps FilesWindow to its
    // app.
    test::X11AppWindow files(display, {.wmClass = std::pair("files", "FilesWindow")});
    // Nothing identifies this one, so it appears without a bundle ID, under the second part of its
    // class.
    test::X11AppWindow mystery(display, {.wmClass = std::pair("mystery", "Mystery")});
    // Process 4003 is not in the fake table, and being a dock makes the app an accessory instead
    // of a regular one.
    test::X11AppWindow panel(display, {.pid = 4003, .wmClass = std::pair("panel", "Panel"), .dock = true});

    // Seven windows make six apps, because the two editor windows share process 4001.
    ASSERT_TRUE(test::waitUntil([&] { return workspace->runningApplications().size() == 6; }))
        << workspace->runningApplications().size();
    struct Case {
        const char* key;
        std::optional<std::string> bundleID;
        std::optional<std::string> name;
        Policy policy;
    };
    const Case cases[] = {
        {"org.example.Editor", "org.example.Editor", "Editor", Policy::regular},
        {"org.gnome.gedit", "org.gnome.gedit", "Text Editor", Policy::regular},
        {"org.example.Gtk", "org.example.Gtk", "Gtk App", Policy::regular},
        {"org.example.Files", "org.example.Files", "Files", Policy::regular},
        {"Mystery", std::nullopt, "Mystery", Policy::regular},
        {"Panel", std::nullopt, "Panel", Policy::accessory},
    };
    for (const auto& c : cases) {
        const auto app = running(c.key);
        // Must be fatal, as the lines below dereference the result.
        ASSERT_TRUE(app) << c.key;
        EXPECT_EQ(app->bundleID, c.bundleID) << c.key;
        EXPECT_EQ(app->localizedName, c.name) << c.key;
        EXPECT_EQ(app->activationPolicy, c.policy) << c.key;
    }
    EXPECT_EQ(running("Panel")->processID, 4003);
}

TEST_F(EwmhWorkspaceThreadedTest, LaunchesTerminationsAndActivationsAreTold) {
    const std::string display = displayName();
    test::X11AppWindow gedit(display, {.wmClass = std::pair("gedit", "Gedit")});
    ASSERT_TRUE(test::waitUntil([&] { return count(Workspace::Change::launched) >= 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return front() == "org.gnome.gedit"; }));
    // Declared outside the block because it is compared after the editor's window has been
    // destroyed at the block's end.
    int terminations = 0;
    {
        test::X11AppWindow editor(display, {.pid = 4001});
        ASSERT_TRUE(test::waitUntil([&] { return running("org.example.Editor").has_value(); }));
        // Observers hear of a change after it can be read.
        EXPECT_TRUE(test::waitUntil([&] { return count(Workspace::Change::launched) >= 2; }));
        // The editor in front first: a loaded window manager may leave a new window unfocused.
        editor.activate();
        ASSERT_TRUE(test::waitUntil([&] { return front() == "org.example.Editor"; }));
        // How many activations were told so far depends on the window manager, so only growth
        // beyond this count is checked.
        const int activations = count(Workspace::Change::activated);
        gedit.activate();
        ASSERT_TRUE(test::waitUntil([&] { return front() == "org.gnome.gedit"; }));
        EXPECT_TRUE(test::waitUntil([&] { return count(Workspace::Change::activated) > activations; }));
        editor.activate();
        ASSERT_TRUE(test::waitUntil([&] { return front() == "org.example.Editor"; }));
        // Taken while the editor's window still exists, so its closing must raise the count.
        terminations = count(Workspace::Change::terminated);
    }
    EXPECT_TRUE(test::waitUntil([&] { return !running("org.example.Editor"); }));
    EXPECT_TRUE(test::waitUntil([&] { return count(Workspace::Change::terminated) > terminations; }));
}

} // namespace
} // namespace velto
