#include "platform/linux/dbus/PortalBackendChoice.h"

#include "platform/linux/dbus/PortalRemoteDesktop.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace velto {
namespace {

constexpr const char* kRemoteDesktop = "org.freedesktop.impl.portal.RemoteDesktop";
constexpr const char* kGnome = "org.freedesktop.impl.portal.desktop.gnome";
constexpr const char* kKde = "org.freedesktop.impl.portal.desktop.kde";

// The backends as Debian installs them, a user's, a system's and a desktop's portals.conf folders; which
// backend the frontend gives remote desktop sessions to, and so which way smooth vertical scrolling is sent.
TEST(PortalBackendChoiceTest, PicksTheBackendTheFrontendPicksAndTurnsScrollingBackOnlyForKdes) {
    struct Case {
        const char* name;
        const char* desktop;
        uint32_t version; // of the frontend's RemoteDesktop: 1 up to 1.16, which reads no portals.conf
        std::map<std::string, std::string> configs; // "folder/file" → text
        std::optional<std::string> backend;
        double sign;
    };
    const std::string rdGnome = "[preferred]\norg.freedesktop.impl.portal.RemoteDesktop=gnome\n";
    const std::string allKde = "[preferred]\ndefault=kde\n";
    const Case cases[] = {
        {"GNOME", "GNOME", 1, {}, kGnome, 1},
        {"KDE", "KDE", 1, {}, kKde, -1},
        {"a desktop named before GNOME", "ubuntu:GNOME", 1, {}, kGnome, 1},
        {"names are matched without case", "kde", 2, {}, kKde, -1},
        {"no backend for the desktop: the first by name", "sway", 1, {}, kGnome, 1},
        {"1.16 reads no portals.conf", "KDE", 1, {{"share/kde-portals.conf", rdGnome}}, kKde, -1},
        {"the desktop's portals.conf", "KDE", 2, {{"share/kde-portals.conf", rdGnome}}, kGnome, 1},
        {"a user's portals.conf for any desktop", "GNOME", 2, {{"user/portals.conf", allKde}}, kKde, -1},
        {"the user's folder before the desktop's",
         "KDE",
         2,
         {{"user/portals.conf", rdGnome}, {"share/kde-portals.conf", allKde}},
         kGnome,
         1},
        {"in a folder, the desktop's file before the general one",
         "GNOME",
         2,
         {{"etc/portals.conf", rdGnome}, {"etc/gnome-portals.conf", allKde}},
         kKde,
         -1},
        {"the most specific desktop's file first",
         "ubuntu:KDE",
         2,
         {{"share/ubuntu-portals.conf", rdGnome}, {"share/kde-portals.conf", allKde}},
         kGnome,
         1},
        {"a file without preferences does not count",
         "KDE",
         2,
         {{"user/portals.conf", "[other]\nx=y\n"}, {"share/kde-portals.conf", rdGnome}},
         kGnome,
         1},
        {"the interface's own key before the default",
         "KDE",
         2,
         {{"share/kde-portals.conf", allKde + "org.freedesktop.impl.portal.RemoteDesktop=gnome\n"}},
         kGnome,
         1},
        {"a named backend without remote desktop: the next one",
         "KDE",
         2,
         {{"share/kde-portals.conf", "[preferred]\norg.freedesktop.impl.portal.RemoteDesktop=gtk;gnome\n"}},
         kGnome,
         1},
        {"none named that has it: UseIn decides",
         "KDE",
         2,
         {{"share/kde-portals.conf", "[preferred]\ndefault=gtk\n"}},
         kKde,
         -1},
        {"none",
         "KDE",
         2,
         {{"share/kde-portals.conf",
           "[preferred]\ndefault=kde\norg.freedesktop.impl.portal.RemoteDesktop=none\n"}},
         std::nullopt,
         1},
        {"any", "KDE", 2, {{"share/kde-portals.conf", "[preferred]\ndefault=*\n"}}, kKde, -1},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory root;
        const auto portals = root.path() / "portals";
        std::filesystem::create_directories(portals);
        std::ofstream(portals / "gnome.portal")
            << "[portal]\nDBusName=" << kGnome << "\nInterfaces=" << kRemoteDesktop
            << ";org.freedesktop.impl.portal.Screenshot;\nUseIn=gnome\n";
        std::ofstream(portals / "kde.portal")
            << "[portal]\nDBusName=" << kKde << "\nInterfaces=" << kRemoteDesktop << ";\nUseIn=KDE\n";
        std::ofstream(portals / "gtk.portal")
            << "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gtk\n"
               "Interfaces=org.freedesktop.impl.portal.FileChooser;\n"
               "UseIn=gnome;sway;ubuntu\n";
        PortalBackendChoice choice;
        choice.portalFolder = portals;
        choice.currentDesktop = c.desktop;
        for (const char* folder : {"user", "etc", "share"}) {
            choice.configFolders.push_back(root.path() / folder);
            std::filesystem::create_directories(root.path() / folder);
        }
        for (const auto& [file, text] : c.configs)
            std::ofstream(root.path() / file) << text;

        const auto rules =
            c.version >= 2 ? PortalBackendChoice::Rules::portalsConf : PortalBackendChoice::Rules::useIn;
        EXPECT_EQ(choice.backendFor(kRemoteDesktop, rules), c.backend);
        EXPECT_EQ(PortalRemoteDesktop::smoothVerticalSign(choice, c.version), c.sign);
    }
}

TEST(PortalBackendChoiceTest, ReadsWhereTheFrontendReads) {
    const std::map<std::string, std::string> variables{
        {"HOME", "/home/u"}, {"XDG_CONFIG_DIRS", "/opt/xdg:/etc/xdg"}, {"XDG_CURRENT_DESKTOP", "KDE"}};
    const auto choice = PortalBackendChoice::fromEnvironment([&](const char* name) {
        const auto it = variables.find(name);
        return it != variables.end() ? it->second : std::string();
    });
    EXPECT_EQ(choice.currentDesktop, "KDE");
    EXPECT_EQ(choice.portalFolder, "/usr/share/xdg-desktop-portal/portals");
    EXPECT_EQ(choice.configFolders,
              (std::vector<std::filesystem::path>{
                  "/home/u/.config/xdg-desktop-portal", "/opt/xdg/xdg-desktop-portal",
                  "/etc/xdg/xdg-desktop-portal", "/etc/xdg-desktop-portal",
                  "/home/u/.local/share/xdg-desktop-portal", "/usr/local/share/xdg-desktop-portal",
                  "/usr/share/xdg-desktop-portal", "/usr/share/xdg-desktop-portal"}));

    // A frontend pointed at a folder (as the tests point it) takes its portals and portals.conf from there.
    const auto pointed = PortalBackendChoice::fromEnvironment(
        [](const char* name) { return std::string(name) == "XDG_DESKTOP_PORTAL_DIR" ? "/tmp/p" : ""; });
    EXPECT_EQ(pointed.portalFolder, "/tmp/p");
    EXPECT_EQ(pointed.configFolders, (std::vector<std::filesystem::path>{"/tmp/p"}));
}

} // namespace
} // namespace velto
