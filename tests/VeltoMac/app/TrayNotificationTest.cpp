// A passing message as the desktop's notification service reads it off the bus: it names the application's
// desktop entry and icon, and those are what the install puts in place, so the desktop groups the message
// under Velto with its picture.

#include "VeltoMac/app/TrayIcon.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/PrivateBus.h"
#include "tests/support/BusStandIn.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QSvgRenderer>
#include <filesystem>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>

namespace velto {
namespace {

// What the notification service was asked to show.
struct Shown {
    std::string appName;
    std::string appIcon;
    std::string summary;
    // The "desktop-entry" hint and its D-Bus type; empty when there was none.
    std::string desktopEntry;
    std::string desktopEntryType;
};

constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// A string child of a tuple.
std::string text(GVariant* tuple, size_t index) {
    const char* value = nullptr;
    g_variant_get_child(tuple, index, "&s", &value);
    return value ? value : "";
}

TEST(TrayNotificationTest, AMessageNamesTheInstalledEntryAndIcon) {
    VELTO_REQUIRE_DISPLAY();
    test::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    std::mutex mutex;
    std::optional<Shown> shown;
    test::BusStandIn service(
        bus.address.toStdString(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        kNotificationsXml,
        [&](const char*, const char*, GVariant* parameters, GDBusMethodInvocation* invocation) {
            Shown s{text(parameters, 0), text(parameters, 2), text(parameters, 3), {}, {}};
            GVariant* hints = g_variant_get_child_value(parameters, 6);
            if (GVariant* entry = g_variant_lookup_value(hints, "desktop-entry", nullptr)) {
                s.desktopEntryType = g_variant_get_type_string(entry);
                if (g_variant_is_of_type(entry, G_VARIANT_TYPE_STRING))
                    s.desktopEntry = g_variant_get_string(entry, nullptr);
                g_variant_unref(entry);
            }
            g_variant_unref(hints);
            {
                std::lock_guard lock(mutex);
                shown = s;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        });
    ASSERT_TRUE(service.running());

    TrayIcon tray(bus.connect("velto-test-notified"));
    tray.showMessage("Velto update available", "Velto 2.1 is ready to install with your software updates.");
    ASSERT_TRUE(test::spinUntil([&] {
        std::lock_guard lock(mutex);
        return shown.has_value();
    }));
    const Shown message = [&] {
        std::lock_guard lock(mutex);
        return *shown;
    }();
    EXPECT_EQ(message.summary, "Velto update available");
    EXPECT_EQ(message.desktopEntryType, "s");
    ASSERT_FALSE(message.desktopEntry.empty()) << "no desktop-entry hint";
    ASSERT_FALSE(message.appIcon.empty()) << "no icon";

    // What the install puts in place, read as the desktop reads it: the entry the hint names (by its ID, the
    // file's name without ".desktop") and the icon it names, in the hicolor theme.
    test::ScopedTemporaryDirectory prefix;
    QProcess install;
    install.start(VELTO_CMAKE, {"--install", VELTO_BUILD_DIR, "--component", "desktop", "--prefix",
                                QString::fromStdString(prefix.path().string())});
    ASSERT_TRUE(install.waitForFinished(60000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    const auto share = prefix.path() / "share";
    // The program where the whole install puts it (the desktop takes no entry whose program is not there),
    // named by the entry wherever PATH leads: ~/.local/bin is not on it before the next login.
    const auto program = prefix.path() / "bin" / "velto-mac";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::create_symlink(VELTO_APP_PROGRAM, program);
    const test::ScopedEnv path("PATH", "/usr/bin:/bin");
    const auto entryFile = share / "applications" / (message.desktopEntry + ".desktop");
    GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename(entryFile.c_str());
    ASSERT_TRUE(entry) << entryFile << " is not installed as a desktop entry";
    EXPECT_EQ(std::string(g_app_info_get_name(G_APP_INFO(entry))), message.appName);
    char* icon = g_desktop_app_info_get_string(entry, "Icon");
    EXPECT_EQ(std::string(icon ? icon : ""), message.appIcon);
    g_free(icon);
    EXPECT_EQ(std::string(g_app_info_get_executable(G_APP_INFO(entry))), program.string());
    g_object_unref(entry);

    const auto iconFile = share / "icons/hicolor/scalable/apps" / (message.appIcon + ".svg");
    QSvgRenderer picture(QString::fromStdString(iconFile.string()));
    ASSERT_TRUE(picture.isValid()) << iconFile << " is not installed as an icon";
    // As a notification shows it, and as the application menus do.
    QImage sheet(48 + 128 + 24, 136, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor("#ececec"));
    QPainter painter(&sheet);
    picture.render(&painter, QRectF(4, 4, 48, 48));
    picture.render(&painter, QRectF(64, 4, 128, 128));
    painter.end();
    EXPECT_GT(qAlpha(sheet.pixel(28, 28)), 0);
    test::saveScreenshot(sheet, "notification-icon");
}

} // namespace
} // namespace velto
