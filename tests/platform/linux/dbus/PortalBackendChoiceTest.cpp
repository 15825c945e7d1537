#include "platform/linux/dbus/PortalBackendChoice.h"

#include "platform/linux/dbus/PortalRemoteDesktop.h"
#include "tests/support/PortalTestBackend.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <array>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {
namespace {

using Frontend = PortalBackendChoice::Frontend;
using Order = Frontend::Order;

constexpr const char* kRemoteDesktop = "org.freedesktop.impl.portal.RemoteDesktop";
constexpr const char* kGnome = "org.freedesktop.impl.portal.desktop.gnome";
constexpr const char* kKde = "org.freedesktop.impl.portal.desktop.kde";
const std::string kPreferRemote = "[preferred]\norg.freedesktop.impl.portal.RemoteDesktop=";

// The backends as Debian installs them; a user's, a system's and a desktop's portals.conf folders; a user's
// own portal folder.
struct Desktop {
    test::ScopedTemporaryDirectory root;
    PortalBackendChoice choice;

    // `files`: "folder/file" → text, in the folders user, etc, share (portals.conf), portals (the
    // frontend's .portal files) and data (a user's .portal files).
    Desktop(const std::string& desktop, const std::map<std::string, std::string>& files) {
        for (const char* folder : {"user", "etc", "share", "portals", "data"})
            std::filesystem::create_directories(root.path() / folder);
        const auto write = [&](const std::string& file, const std::string& text) {
            std::ofstream(root.path() / file) << text;
        };
        write("portals/gnome.portal", std::string("[portal]\nDBusName=") + kGnome +
                                          "\nInterfaces=" + kRemoteDesktop +
                                          ";org.freedesktop.impl.portal.Screenshot;\nUseIn=gnome\n");
        write("portals/kde.portal", std::string("[portal]\nDBusName=") + kKde +
                                        "\nInterfaces=" + kRemoteDesktop + ";\nUseIn=KDE\n");
        write("portals/gtk.portal", "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gtk\n"
                                    "Interfaces=org.freedesktop.impl.portal.FileChooser;\n"
                                    "UseIn=gnome;sway;ubuntu\n");
        for (const auto& [file, text] : files)
            write(file, text);
        choice.portalFolder = root.path() / "portals";
        choice.dataPortalFolders = {root.path() / "data"};
        choice.currentDesktop = desktop;
        for (const char* folder : {"user", "etc", "share"})
            choice.configFolders.push_back(root.path() / folder);
    }
};

// Which backend each frontend gives remote desktop sessions to, and so which way smooth vertical scrolling
// is sent: Debian 12's, Ubuntu 24.04's and one of those that follow the lists' own order.
TEST(PortalBackendChoiceTest, PicksTheBackendTheFrontendThatRunsPicks) {
    const std::array<const char*, 3> versions{"xdg-desktop-portal 1.16.0", "xdg-desktop-portal 1.18.4",
                                              "xdg-desktop-portal 1.20.1"};
    using Picks = std::array<std::optional<std::string>, 3>;
    struct Case {
        const char* name;
        const char* desktop;
        std::map<std::string, std::string> files;
        Picks picks;
    };
    const std::string allKde = "[preferred]\ndefault=kde\n";
    const std::string remoteGnome = kPreferRemote + "gnome\n";
    const auto none = std::nullopt;
    const Case cases[] = {
        {"GNOME", "GNOME", {}, {kGnome, kGnome, kGnome}},
        {"KDE", "KDE", {}, {kKde, kKde, kKde}},
        {"a desktop named before GNOME", "ubuntu:GNOME", {}, {kGnome, kGnome, kGnome}},
        {"names are matched without case", "kde", {}, {kKde, kKde, kKde}},
        // 1.16 takes any backend; later ones GTK's alone, which has no remote desktop.
        {"no backend for the desktop", "sway", {}, {kGnome, none, none}},
        {"the desktop's portals.conf",
         "KDE",
         {{"share/kde-portals.conf", remoteGnome}},
         {kKde, kGnome, kGnome}},
        {"a user's portals.conf for any desktop",
         "GNOME",
         {{"user/portals.conf", allKde}},
         {kGnome, kKde, kKde}},
        {"the user's folder before the desktop's",
         "KDE",
         {{"user/portals.conf", remoteGnome}, {"share/kde-portals.conf", allKde}},
         {kKde, kGnome, kGnome}},
        {"in a folder, the desktop's file before the general one",
         "GNOME",
         {{"etc/portals.conf", remoteGnome}, {"etc/gnome-portals.conf", allKde}},
         {kGnome, kKde, kKde}},
        {"the most specific desktop's file first",
         "ubuntu:KDE",
         {{"share/ubuntu-portals.conf", remoteGnome}, {"share/kde-portals.conf", allKde}},
         {kKde, kGnome, kGnome}},
        {"a file without preferences does not count",
         "KDE",
         {{"user/portals.conf", "[other]\nx=y\n"}, {"share/kde-portals.conf", remoteGnome}},
         {kKde, kGnome, kGnome}},
        {"an empty group of preferences counts, and picks nothing",
         "KDE",
         {{"user/portals.conf", "[preferred]\n"}, {"share/kde-portals.conf", remoteGnome}},
         {kKde, kKde, kKde}},
        {"a file with a list that does not read does not count",
         "KDE",
         {{"user/portals.conf", kPreferRemote + "kde\ndefault=kde\\q\n"},
          {"share/kde-portals.conf", remoteGnome}},
         {kKde, kGnome, kGnome}},
        {"the interface's own key before the default",
         "KDE",
         {{"share/kde-portals.conf", allKde + "org.freedesktop.impl.portal.RemoteDesktop=gnome\n"}},
         {kKde, kGnome, kGnome}},
        // Up to 1.18 the frontend's own order, the desktop's backend first; then the list's.
        {"GNOME with a list that names KDE's first",
         "GNOME",
         {{"user/portals.conf", kPreferRemote + "kde;gnome\n"}},
         {kGnome, kGnome, kKde}},
        {"a default that names KDE's first",
         "GNOME",
         {{"user/portals.conf", "[preferred]\ndefault=kde;gnome;gtk\n"}},
         {kGnome, kGnome, kKde}},
        {"KDE with a list that names GNOME's first",
         "KDE",
         {{"user/portals.conf", kPreferRemote + "gnome;kde\n"}},
         {kKde, kKde, kGnome}},
        // Up to 1.18 an own key that matches nothing leaves it to UseIn, later to the default.
        {"the interface's own key names none that has it",
         "GNOME",
         {{"user/portals.conf", allKde + "org.freedesktop.impl.portal.RemoteDesktop=gtk\n"}},
         {kGnome, kGnome, kKde}},
        {"a named backend without remote desktop: the next one",
         "KDE",
         {{"share/kde-portals.conf", kPreferRemote + "gtk;gnome\n"}},
         {kKde, kGnome, kGnome}},
        {"none named that has it: UseIn decides",
         "KDE",
         {{"share/kde-portals.conf", "[preferred]\ndefault=gtk\n"}},
         {kKde, kKde, kKde}},
        // Up to 1.18 "none" is a name no backend has.
        {"none",
         "KDE",
         {{"share/kde-portals.conf", allKde + "org.freedesktop.impl.portal.RemoteDesktop=none\n"}},
         {kKde, kKde, none}},
        {"none after a backend",
         "KDE",
         {{"share/kde-portals.conf", kPreferRemote + "kde;none\n"}},
         {kKde, kKde, none}},
        {"any, for the interface",
         "sway",
         {{"user/portals.conf", kPreferRemote + "*\n"}},
         {kGnome, kGnome, kGnome}},
        // From 1.19 "*" in the default stands for a backend of an interface named "default".
        {"any, as the default",
         "sway",
         {{"user/portals.conf", "[preferred]\ndefault=*\n"}},
         {kGnome, kGnome, none}},
        // 1.16 drops every declaration of these, and any without UseIn; later ones read a user's own as well.
        {"declarations the frontend drops",
         "KDE",
         {{"portals/a.portal",
           std::string("[portal]\nDBusName=org.1bad\nInterfaces=") + kRemoteDesktop + "\nUseIn=KDE\n"},
          {"portals/b.portal", std::string("[portal]\nDBusName=org.b\nInterfaces=") + kRemoteDesktop +
                                   ";org.freedesktop.impl.portal..Bad\nUseIn=KDE\n"}},
         {kKde, kKde, kKde}},
        {"a declaration without UseIn",
         "sway",
         {{"portals/a.portal", std::string("[portal]\nDBusName=org.a\nInterfaces=") + kRemoteDesktop + "\n"}},
         {kGnome, none, none}},
        {"a user's own declaration in place of one of the desktop's",
         "GNOME",
         {{"data/gnome.portal",
           std::string("[portal]\nDBusName=") + kKde + "\nInterfaces=" + kRemoteDesktop + "\nUseIn=gnome\n"}},
         {kGnome, kGnome, kKde}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Desktop desktop(c.desktop, c.files);
        for (std::size_t i = 0; i < versions.size(); ++i) {
            const auto frontend = Frontend::ofVersion(versions[i]);
            ASSERT_TRUE(frontend);
            EXPECT_EQ(desktop.choice.backendFor(kRemoteDesktop, *frontend), c.picks[i]) << versions[i];
            EXPECT_EQ(PortalRemoteDesktop::smoothVerticalSign(desktop.choice, {*frontend}),
                      c.picks[i] == kKde ? -1.0 : 1.0)
                << versions[i];
        }
    }
}

TEST(PortalBackendChoiceTest, KnowsTheRulesOfEachReleaseOfTheFrontend) {
    const auto ownOrder = [](bool gtk) { return Frontend{Order::ownOrder, gtk, false}; };
    const auto listOrder = [](bool data) { return Frontend{Order::listOrder, true, data}; };
    const std::pair<const char*, std::optional<Frontend>> cases[] = {
        {"xdg-desktop-portal 1.14.6", Frontend{Order::useIn}},
        {"xdg-desktop-portal 1.16.0", Frontend{Order::useIn}},
        // A snapshot that read only a desktop's own file, in one folder: its rules are not followed here.
        {"xdg-desktop-portal 1.17.0", std::nullopt},
        {"xdg-desktop-portal 1.17.1", ownOrder(false)},
        {"xdg-desktop-portal 1.18.1", ownOrder(false)},
        {"xdg-desktop-portal 1.18.2", ownOrder(true)},
        {"xdg-desktop-portal 1.18.4", ownOrder(true)},
        {"xdg-desktop-portal 1.18", ownOrder(false)},
        {"xdg-desktop-portal 1.19.0", listOrder(false)},
        {"xdg-desktop-portal 1.20.0", listOrder(false)},
        {"xdg-desktop-portal 1.20.1", listOrder(true)},
        {"xdg-desktop-portal 2.0.0", listOrder(true)},
        {"xdg-desktop-portal 1", std::nullopt},
        {"xdg-desktop-portal x.y", std::nullopt},
        {"flatpak 1.18.4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [version, frontend] : cases)
        EXPECT_EQ(Frontend::ofVersion(version), frontend) << version;
}

// A frontend that does not say its version: its RemoteDesktop version tells 1.16 from later ones, and where
// those that come after pick alike, it does not matter which one runs.
TEST(PortalBackendChoiceTest, WithoutTheFrontendsVersionTheScrollIsTurnedOnlyWhereEveryCandidateAgrees) {
    struct Case {
        const char* name;
        const char* desktop;
        std::map<std::string, std::string> files;
        uint32_t interfaceVersion;
        std::optional<double> sign;
    };
    const std::string kdeFirst = kPreferRemote + "kde;gnome\n";
    const Case cases[] = {
        {"KDE", "KDE", {}, 2, -1.0},
        {"GNOME", "GNOME", {}, 2, 1.0},
        {"a list every later frontend reads alike",
         "GNOME",
         {{"user/portals.conf", kPreferRemote + "kde\n"}},
         2,
         -1.0},
        {"a list whose order counts", "GNOME", {{"user/portals.conf", kdeFirst}}, 2, std::nullopt},
        {"a list whose order counts, behind 1.16", "GNOME", {{"user/portals.conf", kdeFirst}}, 1, 1.0},
    };
    for (const auto& c : cases) {
        const Desktop desktop(c.desktop, c.files);
        EXPECT_EQ(PortalRemoteDesktop::smoothVerticalSign(desktop.choice,
                                                          Frontend::withRemoteDesktop(c.interfaceVersion)),
                  c.sign)
            << c.name;
    }
    EXPECT_EQ(PortalRemoteDesktop::smoothVerticalSign(Desktop("KDE", {}).choice, {}), std::nullopt)
        << "a frontend whose rules are not known";
}

// What the user's folders hold is read as the frontend would, and nothing in them holds the reader: a pipe
// under the name of a portals.conf or a portal file is passed over.
TEST(PortalBackendChoiceTest, APipeInPlaceOfAFileIsPassedOver) {
    Desktop desktop("KDE", {{"share/kde-portals.conf", kPreferRemote + "gnome\n"}});
    const auto pipe = desktop.root.path() / "user/portals.conf";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((desktop.root.path() / "data/a.portal").c_str(), 0600), 0);
    const auto frontend = *Frontend::ofVersion("xdg-desktop-portal 1.20.1");
    // Owned here and joined below: a reader held by the pipe is let go by a writer that opens and closes it.
    auto picked =
        std::async(std::launch::async, [&] { return desktop.choice.backendFor(kRemoteDesktop, frontend); });
    const bool answered = picked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    for (int i = 0; i < 200 && picked.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
         ++i)
        for (const char* name : {"user/portals.conf", "data/a.portal"})
            if (const int fd = ::open((desktop.root.path() / name).c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                ::close(fd);
    EXPECT_TRUE(answered) << "held by a pipe";
    EXPECT_EQ(picked.get(), kGnome);
}

TEST(PortalBackendChoiceTest, ReadsWhereTheFrontendReads) {
    const std::map<std::string, std::string> variables{{"HOME", "/home/u"},
                                                       {"XDG_CONFIG_DIRS", "/opt/xdg:/etc/xdg"},
                                                       {"XDG_DATA_DIRS", "/opt/share:/usr/share"},
                                                       {"XDG_CURRENT_DESKTOP", "KDE"}};
    const auto choice = PortalBackendChoice::fromEnvironment([&](const char* name) {
        const auto it = variables.find(name);
        return it != variables.end() ? it->second : std::string();
    });
    EXPECT_EQ(choice.currentDesktop, "KDE");
    EXPECT_EQ(choice.portalFolder, "/usr/share/xdg-desktop-portal/portals");
    EXPECT_EQ(choice.dataPortalFolders,
              (std::vector<std::filesystem::path>{"/home/u/.local/share/xdg-desktop-portal/portals",
                                                  "/opt/share/xdg-desktop-portal/portals",
                                                  "/usr/share/xdg-desktop-portal/portals"}));
    EXPECT_EQ(choice.configFolders,
              (std::vector<std::filesystem::path>{
                  "/home/u/.config/xdg-desktop-portal", "/opt/xdg/xdg-desktop-portal",
                  "/etc/xdg/xdg-desktop-portal", "/etc/xdg-desktop-portal",
                  "/home/u/.local/share/xdg-desktop-portal", "/opt/share/xdg-desktop-portal",
                  "/usr/share/xdg-desktop-portal", "/usr/share/xdg-desktop-portal"}));

    // A frontend pointed at a folder (as the tests point it) takes its portals and portals.conf from there.
    const auto pointed = PortalBackendChoice::fromEnvironment(
        [](const char* name) { return std::string(name) == "XDG_DESKTOP_PORTAL_DIR" ? "/tmp/p" : ""; });
    EXPECT_EQ(pointed.portalFolder, "/tmp/p");
    EXPECT_TRUE(pointed.dataPortalFolders.empty());
    EXPECT_EQ(pointed.configFolders, (std::vector<std::filesystem::path>{"/tmp/p"}));
}

// Behind a frontend whose rules cannot be told, and a portals.conf whose lists its releases read two ways,
// smooth scrolling goes as sent, and the hub log hears so once, however often the portal starts again.
TEST(PortalBackendChoiceTest, WhereTheBackendCannotBeToldScrollingGoesAsSentAndThatIsSaidOnce) {
    test::PrivateDBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << bus.failure();
    auto frontend = std::make_unique<test::PortalFrontendDouble>(bus.address());
    ASSERT_TRUE(frontend->failure().empty()) << frontend->failure();
    const Desktop desktop("GNOME", {{"user/portals.conf", kPreferRemote + "kde;gnome\n"}});
    PortalRemoteDesktop::Options options;
    options.connection.busAddress = bus.address();
    options.backends = desktop.choice;
    std::mutex mutex;
    std::vector<std::string> lines;
    options.note = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };

    PortalRemoteDesktop portal(options);
    portal.start();
    ASSERT_TRUE(test::waitUntil([&] { return portal.state() == PortalRemoteDesktop::State::started; }));
    portal.pointerAxis(0, 10, false);
    ASSERT_TRUE(test::waitUntil([&] { return !frontend->pointerAxes().empty(); }));
    EXPECT_EQ(frontend->pointerAxes().front(), (std::pair<double, double>{0, 10}));

    // The frontend restarts, and the session is set up again.
    frontend.reset();
    ASSERT_TRUE(test::waitUntil([&] { return portal.state() == PortalRemoteDesktop::State::closed; }));
    frontend = std::make_unique<test::PortalFrontendDouble>(bus.address());
    portal.start();
    ASSERT_TRUE(test::waitUntil([&] { return portal.state() == PortalRemoteDesktop::State::started; }));

    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "remote desktop portal: which desktop backend serves it cannot be told (its frontend "
              "does not say its version, RemoteDesktop version 2); smooth scrolling is sent as it is, "
              "and may arrive reversed");
}

} // namespace
} // namespace velto
