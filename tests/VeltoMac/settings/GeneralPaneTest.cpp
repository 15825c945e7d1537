#include "VeltoMac/settings/GeneralPane.h"

#include "VeltoCore/base/PrivateFile.h"
#include "VeltoMac/settings/GeneralPaneModel.h"
#include "VeltoMac/settings/LoginItem.h"
#include "tests/VeltoMac/settings/SettingsFixture.h"
#include "tests/support/OtherUser.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace velto {
namespace {

using Status = LoginItem::Status;

// What a desktop session runs for an autostart entry: the Exec key as GLib reads and splits it.
std::vector<std::string> execArguments(const std::string& entry) {
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> arguments;
    if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        std::string line = exec ? exec : "";
        g_free(exec);
        // Field codes come first: "%%" is a literal percent.
        for (size_t at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1))
            line.erase(at, 1);
        gchar** argv = nullptr;
        if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr))
            for (gchar** a = argv; *a; ++a)
                arguments.emplace_back(*a);
        g_strfreev(argv);
    }
    g_key_file_free(file);
    return arguments;
}

TEST(LoginItemTest, TheEntryStartsTheProgramItselfWhateverItsPath) {
    EXPECT_EQ(XdgAutostartLoginItem::execArgument("/usr/bin/velto-mac"), "\"/usr/bin/velto-mac\"");
    for (const std::string program :
         {"/usr/bin/velto-mac", "/opt/My Apps/velto mac", "/home/ana/$HOME/`id`/velto", "/tmp/a\"b\\c/velto",
          "/tmp/100%/velto %f", "/tmp/x;rm -rf ~|&>out'/velto", "/tmp/caf\u00e9/velto"}) {
        const std::string entry = XdgAutostartLoginItem::entryText(program);
        EXPECT_EQ(execArguments(entry), std::vector<std::string>{program}) << entry;
    }
    // Nothing an Exec line could carry.
    EXPECT_THROW(XdgAutostartLoginItem::execArgument("/tmp/a\nb"), std::invalid_argument);
    EXPECT_THROW(XdgAutostartLoginItem::entryText("/tmp/a\tb"), std::invalid_argument);
}

TEST(LoginItemTest, RegisteringWritesTheEntryAndUnregisteringRemovesIt) {
    test::ScopedTemporaryDirectory config;
    XdgAutostartLoginItem item(config.path() / "autostart", "/opt/Velto Beta/velto-mac");
    EXPECT_EQ(item.status(), Status::notRegistered);
    item.registerItem();
    EXPECT_EQ(item.status(), Status::enabled);
    const std::string text = test::readWholeFile(item.entryPath());
    EXPECT_EQ(execArguments(text), std::vector<std::string>{"/opt/Velto Beta/velto-mac"});
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    item.registerItem(); // again: the same entry
    EXPECT_EQ(test::readWholeFile(item.entryPath()), text);
    item.unregisterItem();
    EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
    EXPECT_EQ(item.status(), Status::notRegistered);
    EXPECT_NO_THROW(item.unregisterItem());

    // An entry the desktop was told to skip does not count.
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        std::ofstream(item.entryPath()) << "[Desktop Entry]\nType=Application\nExec=velto\n" << off << "\n";
        EXPECT_EQ(item.status(), Status::notRegistered) << off;
    }

    // No folder can be made where a file stands: the change fails and says so.
    std::ofstream(config.path() / "blocked") << "";
    XdgAutostartLoginItem blocked(config.path() / "blocked", "/usr/bin/velto-mac");
    EXPECT_ANY_THROW(blocked.registerItem());
    EXPECT_EQ(blocked.status(), Status::notRegistered);
}

// A copy started from its build folder (make run) writes the entry for the copy installed since, so that the
// entry does not lead into the build folder; an installed copy, or a build copy with none installed, names
// itself.
TEST(LoginItemTest, ABuildCopyNamesTheInstalledProgram) {
    test::ScopedTemporaryDirectory root;
    const auto build = root.path() / "build", bin = root.path() / "bin", empty = root.path() / "empty";
    const auto makeProgram = [](const std::filesystem::path& path, std::filesystem::perms mode) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        std::filesystem::permissions(path, mode);
    };
    const auto exec = std::filesystem::perms::owner_all;
    const auto plain = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    makeProgram(build / "VeltoMac/velto-mac", exec);
    makeProgram(root.path() / "other/velto-mac", exec);
    std::filesystem::create_directories(empty);
    struct Case {
        const char* what;
        std::filesystem::path running;
        std::vector<std::filesystem::path> folders;
        std::filesystem::perms installedMode;
        std::filesystem::path expected;
    };
    const std::vector<Case> cases{
        {"build copy, one installed", build / "VeltoMac/velto-mac", {empty, bin}, exec, bin / "velto-mac"},
        {"build copy, none installed",
         build / "VeltoMac/velto-mac",
         {empty},
         exec,
         build / "VeltoMac/velto-mac"},
        {"build copy, a file that cannot run",
         build / "VeltoMac/velto-mac",
         {bin},
         plain,
         build / "VeltoMac/velto-mac"},
        {"installed copy elsewhere",
         root.path() / "other/velto-mac",
         {bin},
         exec,
         root.path() / "other/velto-mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeProgram(bin / "velto-mac", c.installedMode);
        const auto config = root.path() / "config";
        XdgAutostartLoginItem item(config, c.running.string(), build, c.folders);
        item.registerItem();
        EXPECT_EQ(execArguments(test::readWholeFile(item.entryPath())), std::vector<std::string>{c.expected});
        std::filesystem::remove_all(config);
    }
}

// The entry goes to the folder that was checked and held, and is removed only from one of the user's own:
// a folder put in the autostart folder's place as it is made gets nothing, and an autostart folder that leads
// into another user's folder keeps their entry.
TEST(LoginItemTest, TheEntryIsWrittenAndRemovedOnlyInTheFolderHeld) {
    test::ScopedTemporaryDirectory config;
    const auto autostart = config.path() / "autostart";
    {
        XdgAutostartLoginItem item(autostart, "/usr/bin/velto-mac");
        privatefileseams::afterEachPart([&](const std::filesystem::path& shown) {
            if (shown != autostart) return;
            std::filesystem::rename(autostart, config.path() / "held");
            std::filesystem::create_directory(autostart);
        });
        item.registerItem();
        privatefileseams::afterEachPart({});
        EXPECT_TRUE(std::filesystem::exists(config.path() / "held/velto.desktop"));
        EXPECT_FALSE(std::filesystem::exists(autostart / "velto.desktop"))
            << "written in what stood there later";
    }
    if (!test::canActAsAnotherUser()) return;
    const auto theirs = config.path() / "theirs";
    std::filesystem::create_directory(theirs);
    std::ofstream(theirs / "velto.desktop") << "[Desktop Entry]\n";
    ::chown(theirs.c_str(), test::kOtherUser, test::kOtherUser);
    ::chown((theirs / "velto.desktop").c_str(), test::kOtherUser, test::kOtherUser);
    const auto linked = config.path() / "linked";
    std::filesystem::create_directory_symlink(theirs, linked);
    XdgAutostartLoginItem item(linked, "/usr/bin/velto-mac");
    EXPECT_ANY_THROW(item.unregisterItem());
    EXPECT_TRUE(std::filesystem::exists(theirs / "velto.desktop"));
}

TEST(GeneralPaneTest, VersionLabel) {
    EXPECT_EQ(GeneralPane::versionLabel("1.2", "45"), "Velto 1.2 (45)");
    EXPECT_EQ(GeneralPane::versionLabel("1.2", std::nullopt), "Velto 1.2 (?)");
    EXPECT_EQ(GeneralPane::versionLabel(std::nullopt, std::nullopt), "Velto ? (?)");
    // This build's: the project's version and a description of the commit.
    const std::string label = GeneralPane::versionLabel();
    EXPECT_EQ(label.rfind("Velto 0.1.0 (", 0), 0u) << label;
}

// The login toggle over a login item that answers as told.
struct LoginToggle {
    test::FakeUpdater updater;
    test::FakeLoginItem item;
    SettingsHub hub{nullptr, updater, item, QUrl()};
    std::unique_ptr<GeneralPaneModel> pane;

    // A new pane, as the General tab makes one each time it is shown.
    GeneralPaneModel& show() {
        pane = std::make_unique<GeneralPaneModel>();
        pane->setHub(&hub);
        return *pane;
    }
};

TEST(GeneralPaneTest, LoginToggleFollowsWhatTheDesktopDoes) {
    const QString approval = QString::fromUtf8(GeneralPane::approvalMessage.data());
    const QString refusal = QString::fromUtf8(GeneralPane::refusalMessage.data());
    EXPECT_EQ(approval, "Waiting for approval - allow Velto in your desktop's startup applications.");

    {
        // On, but waiting for approval: the toggle stays on with the message; a fresh pane shows it off.
        LoginToggle t;
        t.item.afterRegister = Status::requiresApproval;
        GeneralPaneModel& pane = t.show();
        EXPECT_FALSE(pane.launchAtLogin());
        pane.setLaunchAtLogin(true);
        EXPECT_TRUE(pane.launchAtLogin());
        EXPECT_EQ(pane.loginAdvice(), approval);
        EXPECT_FALSE(t.show().launchAtLogin());
        EXPECT_TRUE(t.pane->loginAdvice().isEmpty());
    }
    {
        // Refused: the toggle flips back at once without a second call, and says why; the next turn tries
        // again.
        LoginToggle t;
        t.item.refuse = true;
        GeneralPaneModel& pane = t.show();
        pane.setLaunchAtLogin(true);
        EXPECT_FALSE(pane.launchAtLogin());
        EXPECT_EQ(pane.loginAdvice(), refusal);
        EXPECT_EQ(t.item.calls, std::vector<bool>{true});
        t.item.refuse = false;
        pane.setLaunchAtLogin(true);
        EXPECT_TRUE(pane.launchAtLogin());
        EXPECT_TRUE(pane.loginAdvice().isEmpty());
        EXPECT_EQ(t.item.calls, (std::vector<bool>{true, true}));
    }
    {
        // Refused, but the desktop already has what was asked: nothing to put back, and the next change is
        // applied as usual.
        LoginToggle t;
        t.item.current = Status::enabled;
        GeneralPaneModel& pane = t.show();
        EXPECT_TRUE(pane.launchAtLogin());
        t.item.refuse = true;
        t.item.current = Status::notRegistered;
        pane.setLaunchAtLogin(false);
        EXPECT_FALSE(pane.launchAtLogin());
        EXPECT_EQ(pane.loginAdvice(), refusal);
        t.item.refuse = false;
        pane.setLaunchAtLogin(true);
        EXPECT_EQ(t.item.calls, (std::vector<bool>{false, true}));
        EXPECT_TRUE(pane.loginAdvice().isEmpty());
    }
    {
        // Off after on: unregistered, and the message goes.
        LoginToggle t;
        t.item.afterRegister = Status::requiresApproval;
        GeneralPaneModel& pane = t.show();
        pane.setLaunchAtLogin(true);
        pane.setLaunchAtLogin(false);
        EXPECT_EQ(t.item.calls, (std::vector<bool>{true, false}));
        EXPECT_TRUE(pane.loginAdvice().isEmpty());
    }
}

TEST(GeneralPaneViewTest, ControlsDriveTheLoginItemAndTheUpdater) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory config;
    test::SettingsFixture f({}, config.path() / "autostart");
    f.open(VeltoSettingsView::Tab::general);
    const auto entry = config.path() / "autostart" / "velto.desktop";

    // The login toggle carries no identifier: it is found by its title.
    f.clickText("Launch Velto at login");
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_EQ(execArguments(test::readWholeFile(entry)), std::vector<std::string>{"/usr/bin/velto-mac"});
    EXPECT_TRUE(f.findText("Launch Velto at login")->property("checked").toBool());
    f.clickText("Launch Velto at login");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(f.findText("Launch Velto at login")->property("checked").toBool());

    // The automatic check is the updater's setting, read afresh.
    EXPECT_TRUE(f.find("updates.automatic")->property("checked").toBool());
    f.click(f.find("updates.automatic"));
    EXPECT_FALSE(f.updater.automatic);
    EXPECT_FALSE(f.find("updates.automatic")->property("checked").toBool());

    // The first check starts the updater; the next only checks.
    f.click(f.find("updates.check"));
    f.click(f.find("updates.check"));
    EXPECT_EQ(f.updater.calls, (std::vector<std::string>{"automatic off", "start", "check", "check"}));

    EXPECT_EQ(f.text("app.version").toStdString(), GeneralPane::versionLabel());
}

TEST(GeneralPaneViewTest, ARefusalIsShownUnderTheToggle) {
    VELTO_REQUIRE_DISPLAY();
    test::SettingsFixture f;
    f.fakeLogin.refuse = true;
    f.open(VeltoSettingsView::Tab::general);
    f.clickText("Launch Velto at login");
    QQuickItem* message = f.findText(QString::fromUtf8(GeneralPane::refusalMessage.data()));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->property("color").value<QColor>(), QColor("#ff9f0a"));
    EXPECT_FALSE(f.findText("Launch Velto at login")->property("checked").toBool());
    f.screenshot("settings-general-refused");
    // Gone with the pane.
    f.click(f.find("settings.tab.connection"));
    f.click(f.find("settings.tab.general"));
    EXPECT_FALSE(f.findText(QString::fromUtf8(GeneralPane::refusalMessage.data())));
}

} // namespace
} // namespace velto
