// The surfaces' real backends put together: an app on this desktop, known by its desktop-file ID, reaches
// the context strip through the alias table and the deck through the dock and the running windows.

#include "VeltoMac/DesktopSurfaces.h"
#include "VeltoMacKit/surfaces/ContextStripPublisher.h"
#include "VeltoMacKit/surfaces/DockDeckPublisher.h"
#include "tests/support/InMemoryUserDefaults.h"
#include "tests/support/OpenboxSuite.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/VirtualTime.h"
#include "tests/support/X11AppWindow.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace velto {
namespace {

// Desktop entries of their own ahead of the system's. GLib reads the XDG folders once per process, so they
// are set before any test runs; the system's stay behind them.
class EntryTree : public ::testing::Environment {
public:
    static inline std::filesystem::path root;

    void SetUp() override {
        directory_ = std::make_unique<test::ScopedTemporaryDirectory>();
        root = directory_->path();
        const char* system = std::getenv("XDG_DATA_DIRS");
        const std::string rest = system && *system ? system : "/usr/local/share:/usr/share";
        ::setenv("XDG_DATA_DIRS", ((root / "share").string() + ":" + rest).c_str(), 1);
        // Debian's name for the catalogue's browser, claiming its windows by class.
        write("firefox-esr", "Name=Velto Test Browser\nStartupWMClass=VeltoTestBrowser\n");
        write("org.example.VeltoNotes", "Name=Velto Notes\n");
        // The keyring's password prompt, which the desktop keeps out of its menus, and this program's own
        // entry.
        write("gcr-prompter", "Name=Access Prompt\nNoDisplay=true\n");
        write("velto-mac", "Name=Velto\n");
    }
    void TearDown() override { directory_.reset(); }

private:
    static void write(const std::string& id, const std::string& body) {
        const auto file = root / "share/applications" / (id + ".desktop");
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=true\n" << body;
    }
    std::unique_ptr<test::ScopedTemporaryDirectory> directory_;
};
[[maybe_unused]] const auto* const kEntryTree = ::testing::AddGlobalTestEnvironment(new EntryTree);

class DesktopSurfacesThreadedTest : public test::OpenboxSuite {
protected:
    void SetUp() override {
        OpenboxSuite::SetUp();
        if (HasFatalFailure()) return;
        std::ofstream(config.path() / "plasma-org.kde.plasma.desktop-appletsrc")
            << "[Containments][1][Applets][2]\nplugin=org.kde.plasma.taskmanager\n"
               "[Containments][1][Applets][2][Configuration][General]\n"
               "launchers=applications:org.example.VeltoGone.desktop,applications:firefox-esr.desktop\n";
        DesktopSurfaces::Options options;
        options.mainExecutor = vt.io.get_executor();
        options.clock = std::shared_ptr<SleepClock>(std::shared_ptr<void>(), &vt.clock);
        options.displayName = displayName();
        options.pulseServer = "unix:" + (config.path() / "no-pulse").string();
        // No GNOME Shell here: the dock is Plasma's.
        options.settings = [](const std::string&, const std::string&) {
            return std::optional<std::vector<std::string>>();
        };
        options.configHome = config.path();
        ports = DesktopSurfaces::ports(std::move(options));
    }

    std::optional<std::string> front() {
        const auto app = ports.workspace->frontmostApplication();
        return app ? app->bundleID : std::nullopt;
    }

    test::ScopedTemporaryDirectory config;
    test::VirtualTime vt;
    SurfacePorts ports;
};

TEST_F(DesktopSurfacesThreadedTest, TheStripOfTheAppInFrontByItsCatalogueIdentifier) {
    std::vector<ContextControlsMessage> sent;
    auto strip = ContextStripPublisher::create(
        ports, [&](ContextControlsMessage m) { sent.push_back(std::move(m)); }, {});
    const std::string display = displayName();
    test::X11AppWindow browser(display, {.wmClass = std::pair("velto-test-browser", "VeltoTestBrowser")});
    test::X11AppWindow notes(display,
                             {.wmClass = std::pair("n", "N"), .gtkApplicationID = "org.example.VeltoNotes"});

    struct Case {
        test::X11AppWindow* window;
        std::string id;
        std::string name;
        std::vector<uint16_t> controls;
    };
    const Case cases[] = {
        {&browser,
         "firefox-esr",
         "Velto Test Browser",
         {uint16_t(StripControl::navigateBack), uint16_t(StripControl::navigateForward)}},
        {&notes, "org.example.VeltoNotes", "Velto Notes", {}},
    };
    for (const auto& c : cases) {
        c.window->activate();
        ASSERT_TRUE(test::waitUntil([&] { return front() == c.id; })) << c.id;
        strip->publishIfChanged();
        ASSERT_FALSE(sent.empty()) << c.id;
        EXPECT_EQ(sent.back().focusedApp, c.id);
        EXPECT_EQ(sent.back().appName, c.name);
        std::vector<uint16_t> controls;
        for (const auto& d : sent.back().controls)
            controls.push_back(d.identifier);
        EXPECT_EQ(controls, c.controls) << c.id;
    }
    browser.activate();
    ASSERT_TRUE(test::waitUntil([&] { return front() == "firefox-esr"; }));
    strip->publishIfChanged();
    EXPECT_EQ(strip->keystroke(uint16_t(StripControl::navigateForward)),
              (ContextStripPublisher::Keystroke{30, EventFlags::command()}));
}

TEST_F(DesktopSurfacesThreadedTest, ADeckFollowingTheDockShowsItsRunningApps) {
    std::vector<DockDeckMessage> pages;
    std::vector<DockRunningMessage> marks;
    auto deck = DockDeckPublisher::create(
        ports, DeckLayout::defaultLayout(), {}, [&](DockDeckMessage m) { pages.push_back(std::move(m)); },
        [&](DockRunningMessage m) { marks.push_back(m); }, [](DeckBindingsMessage) {});
    test::X11AppWindow browser(displayName(),
                               {.wmClass = std::pair("velto-test-browser", "VeltoTestBrowser")});
    ASSERT_TRUE(test::waitUntil([&] { return ports.workspace->runningBundleIDs().contains("firefox-esr"); }));

    deck->refresh();
    ASSERT_EQ(pages.size(), 1u);
    // The launcher of an app that is not installed is passed over.
    ASSERT_EQ(pages[0].slots.size(), 1u);
    EXPECT_EQ(pages[0].slots[0].slot, 0);
    EXPECT_EQ(pages[0].slots[0].bundleID, "firefox-esr");
    EXPECT_EQ(pages[0].slots[0].name, "Velto Test Browser");
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].running, 1u);
    EXPECT_EQ(marks[0].microphone, 0u) << "no sound server, nobody recording";
    EXPECT_EQ(deck->url(0), (EntryTree::root / "share/applications/firefox-esr.desktop").string());
}

// The usage ranking counts the apps the user switches to, as the strip hears of their activations: not a
// prompt the desktop keeps out of its menus, nor this program's own windows.
TEST_F(DesktopSurfacesThreadedTest, TheUsageCountsOnlyTheAppsOfTheDesktopsMenus) {
    const auto usage = DesktopSurfaces::usage(std::make_shared<test::InMemoryUserDefaults>());
    std::vector<std::optional<std::string>> activated;
    auto strip = ContextStripPublisher::create(
        ports, [](ContextControlsMessage) {},
        [&](const RunningApplication& app) {
            activated.push_back(app.bundleID);
            usage->record(app, std::chrono::system_clock::now());
        });
    const std::string display = displayName();
    test::X11AppWindow prompt(display, {.wmClass = std::pair("gcr-prompter", "Gcr-prompter")});
    test::X11AppWindow own(display, {.pid = static_cast<unsigned long>(::getpid()),
                                     .wmClass = std::pair("velto-mac", "Velto"),
                                     .gtkApplicationID = "velto-mac"});
    test::X11AppWindow notes(display,
                             {.wmClass = std::pair("n", "N"), .gtkApplicationID = "org.example.VeltoNotes"});
    const struct {
        test::X11AppWindow* window;
        std::string id;
    } activations[] = {{&prompt, "gcr-prompter"}, {&own, "velto-mac"}, {&notes, "org.example.VeltoNotes"}};
    for (const auto& a : activations) {
        a.window->activate();
        ASSERT_TRUE(test::waitUntil([&] {
            vt.runUntilIdle();
            return !activated.empty() && activated.back() == a.id;
        })) << a.id;
    }
    std::vector<std::string> counted;
    for (const auto& score : usage->scores(std::chrono::system_clock::now()))
        counted.push_back(score.bundleID);
    EXPECT_EQ(counted, std::vector<std::string>{"org.example.VeltoNotes"});
}

} // namespace
} // namespace velto
