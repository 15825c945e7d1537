// The real program makes its own folders and files only beneath folders it holds: a folder on the way swapped
// for a link to another user's folder while it starts, or the icons' folder a link there, gets nothing of
// Velto's, and Velto still comes up and stops in order.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/PrivateBus.h"
#include "tests/VeltoMac/app/StandInTrayWatcher.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/OtherUser.h"
#include "tests/support/QtTestLoop.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QImage>
#include <QProcess>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velto {
namespace {

namespace fs = std::filesystem;

// Another user's folder that anybody may write to, as a careless one is: only Velto's own checks keep its
// files out.
fs::path othersFolder(const fs::path& root) {
    const fs::path theirs = root / "theirs";
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0777);
    ::chown(theirs.c_str(), test::kOtherUser, test::kOtherUser);
    return theirs;
}

std::vector<std::string> contents(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        found.push_back(entry.path().string());
    return found;
}

// A folder of the user's swapped for a link to another user's folder and back every millisecond while the
// program starts again and again with the files below it not there yet: whatever each start found, nothing
// of Velto's is made or written in the other folder, and each start that came up stops in order.
TEST(OwnFilesElsewhereTest, AFolderOnTheWaySwappedForALinkDuringStartsGetsNothingElsewhere) {
    VELTO_REQUIRE_DISPLAY();
    if (!test::canActAsAnotherUser()) GTEST_SKIP() << "needs another user's folder";
    struct Case {
        const char* name;
        // The folder swapped, below the user's root.
        fs::path swapped;
        // Made before each start: the folder's own contents are gone again.
        std::function<void(const fs::path& swapped)> reset;
        // The start's arguments, given the root.
        std::function<QStringList(const fs::path& root)> arguments;
    };
    const auto emptied = [](const fs::path& folder) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored))
            fs::remove_all(entry.path(), ignored);
    };
    const auto stateDir = [](const fs::path& folder) {
        return [folder](const fs::path& root) {
            return QStringList{"--state-dir", QString::fromStdString((root / folder).string())};
        };
    };
    const Case cases[] = {
        // Its keys' and settings' folders, the identifier and the keyring's probe go in it.
        {"the state folder itself", "velto-state", emptied, stateDir("velto-state")},
        // --state-dir P/st with st not made yet: st, its keys' and settings' folders, the identifier and the
        // instance lock go below P.
        {"the state folder's parent", "P", emptied, stateDir("P/st")},
        // The identifier is written below defaults/ at each start that finds none.
        {"the state folder's defaults/", "st/defaults", emptied, stateDir("st")},
        {"the default settings folder", "config/velto", emptied,
         [](const fs::path&) { return QStringList{}; }},
    };
    constexpr int kStarts = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory home;
        ::chmod(home.path().c_str(), 0711);
        const test::UserFolders user(home.path());
        const fs::path theirs = othersFolder(user.root);
        const fs::path swapped = user.root / c.swapped, link = user.root / (c.swapped.string() + ".link");
        fs::create_directories(swapped);
        ::chmod(swapped.c_str(), 0700);
        ::chmod(swapped.parent_path().c_str(), 0700);
        fs::create_directory_symlink(theirs, link);

        // Owner: this test; stopped and joined before the folders go.
        std::atomic<bool> swapping = true;
        std::thread swapper([&] {
            while (swapping) {
                ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        int ran = 0;
        for (int start = 0; start < kStarts; ++start) {
            // Whichever name the real folder has now.
            c.reset(fs::is_symlink(swapped) ? link : swapped);
            QProcess program;
            const auto ready = user.root / "ready";
            fs::remove(ready);
            user.start(program, ready, c.arguments(user.root));
            // One that found the link where its state folder goes refuses to start.
            const bool came = test::waitForReadyFile(program, ready);
            ran += came;
            test::stop(program);
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
            if (came) EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
        }
        swapping = false;
        swapper.join();
        std::fprintf(stderr, "[ starts ] %s: %d of %d ran\n", c.name, ran, kStarts);
        EXPECT_GT(ran, 0);
        const auto found = contents(theirs);
        EXPECT_TRUE(found.empty()) << "made or written in the other user's folder: " << found.front();
    }
}

// What the item gives a StatusNotifier host to show: its icon's name, and the pictures drawn for it.
struct ItemIcon {
    QString name;
    QImage picture;
};

ItemIcon itemIcon(QDBusConnection& host, const std::string& item) {
    ItemIcon icon;
    const QString service = QString::fromStdString(item).section('/', 0, 0);
    const auto get = [&](const char* property) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, "/StatusNotifierItem",
                                                           "org.freedesktop.DBus.Properties", "Get");
        call << QString("org.kde.StatusNotifierItem") << QString(property);
        const QDBusMessage reply = host.call(call, QDBus::Block, 10000);
        return reply.arguments().isEmpty() ? QVariant()
                                           : reply.arguments().first().value<QDBusVariant>().variant();
    };
    icon.name = get("IconName").toString();
    // a(iiay): the largest picture, ARGB32 in network order.
    const QDBusArgument pixmaps = get("IconPixmap").value<QDBusArgument>();
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
        int width = 0, height = 0;
        QByteArray bytes;
        pixmaps.beginStructure();
        pixmaps >> width >> height >> bytes;
        pixmaps.endStructure();
        if (width <= icon.picture.width() || bytes.size() != qsizetype(width) * height * 4) continue;
        icon.picture = QImage(width, height, QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const auto* p =
                    reinterpret_cast<const unsigned char*>(bytes.constData()) + (y * width + x) * 4;
                icon.picture.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
            }
    }
    pixmaps.endArray();
    return icon;
}

// The tray's named icons go where a StatusNotifier host looks (the user's hicolor theme). With the icons'
// folder a link to another user's folder nothing is made there, the log says why once, and the host is
// given the icon drawn; with pipes or a link to /dev/zero at the icons' names they are replaced without
// being waited on or read without end. The cache folder, where Qt would keep the compiled windows, gets
// nothing either when it is a link to another user's folder. Each time Velto is ready, the icon registered,
// and SIGTERM ends it with status 0.
TEST(OwnFilesElsewhereTest, TheTraysIconsAndTheCompiledWindowsAreKeptOnlyInTheUsersOwnFolders) {
    VELTO_REQUIRE_DISPLAY();
    const bool otherUser = test::canActAsAnotherUser();
    struct Case {
        const char* name;
        std::function<void(const test::UserFolders&, const fs::path& theirs)> plant;
        bool named;
        const char* said; // in the printed hub log; empty: nothing of the icons
    };
    const auto apps = [](const test::UserFolders& user) {
        return user.data / "icons" / "hicolor" / "symbolic" / "apps";
    };
    const char* names[] = {"listening", "pairing", "connected", "failed"};
    const auto svgName = [](const char* name) { return std::string("velto-tray-") + name + "-symbolic.svg"; };
    const Case cases[] = {
        {"the icons' folder a link to another user's folder",
         [](const test::UserFolders& user, const fs::path& theirs) {
             fs::create_directories(user.data);
             fs::create_directory_symlink(theirs, user.data / "icons");
         },
         false, "belongs to another user (uid 65534) - the icons are not put there"},
        // Qt would write the compiled windows there by name.
        {"the cache folder a link to another user's folder",
         [](const test::UserFolders& user, const fs::path& theirs) {
             fs::create_directories(user.root / "cache");
             fs::create_directory_symlink(theirs, user.root / "cache" / "Velto");
         },
         true, ""},
        {"pipes at the icons' names",
         [&](const test::UserFolders& user, const fs::path&) {
             fs::create_directories(apps(user));
             for (const char* name : names)
                 ::mkfifo((apps(user) / svgName(name)).c_str(), 0600);
         },
         true, ""},
        {"links to /dev/zero at the icons' names",
         [&](const test::UserFolders& user, const fs::path&) {
             fs::create_directories(apps(user));
             for (const char* name : names)
                 fs::create_symlink("/dev/zero", apps(user) / svgName(name));
         },
         true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.named && !otherUser) continue;
        test::PrivateBus bus;
        if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
        QDBusConnection host = bus.connect("velto-test-icons-host");
        test::StandInTrayWatcher watcher(bus.address.toStdString(), true);
        ASSERT_TRUE(watcher.running());
        test::ScopedTemporaryDirectory home;
        ::chmod(home.path().c_str(), 0711);
        const test::UserFolders user(home.path());
        const fs::path theirs = othersFolder(user.root);
        c.plant(user, theirs);

        QProcess program;
        const auto ready = user.root / "ready";
        user.start(program, ready, {"--print-log"}, [&](QProcessEnvironment& environment) {
            environment.insert("DBUS_SESSION_BUS_ADDRESS", bus.address);
            environment.insert("XDG_CACHE_HOME", QString::fromStdString((user.root / "cache").string()));
        });
        EXPECT_TRUE(test::waitForReadyFile(program, ready)) << program.readAllStandardError().toStdString();
        ASSERT_TRUE(test::spinUntil([&] { return watcher.items().size() == 1; }, 30000))
            << "the icon never registered";
        QByteArray log;
        ItemIcon icon;
        // Named once the icons are in place; drawn from the start.
        EXPECT_TRUE(test::spinUntil(
            [&] {
                log += program.readAllStandardOutput();
                icon = itemIcon(host, watcher.items().front());
                return !icon.picture.isNull() && icon.name.isEmpty() != c.named &&
                       (!*c.said || log.contains(c.said));
            },
            30000))
            << "named " << icon.name.toStdString() << "; " << log.toStdString();
        std::fprintf(
            stderr, "[ icon ] %s\n",
            qPrintable(test::saveScreenshot(icon.picture.scaled(96, 96),
                                            QString("tray-icon-given-") + (c.named ? "named" : "drawn"))));
        for (const char* name : names)
            if (c.named) {
                const fs::path written = apps(user) / svgName(name);
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written))) << written;
                EXPECT_TRUE(test::readWholeFile(written).starts_with("<svg")) << written;
            }
        test::expectStopsInOrder(program, log);
        EXPECT_FALSE(fs::exists(user.root / "cache" / "Velto" / "qmlcache")) << "compiled windows were kept";
        if (*c.said) EXPECT_EQ(log.count(c.said), 1) << "said once: " << log.toStdString();
        const auto found = contents(theirs);
        EXPECT_TRUE(found.empty()) << "made or written in the other user's folder: " << found.front();
    }
}

} // namespace
} // namespace velto
