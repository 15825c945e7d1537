#include "VeltoMac/app/LocalNetworkCard.h"

#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/PairingArtworkItem.h"
#include "VeltoMac/app/SymbolImageProvider.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/GuiThreadStall.h"
#include "tests/VeltoMac/app/PrivateBus.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QWindow>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

namespace velto {
namespace {

using Cause = LocalNetworkCard::Cause;

// systemd's manager as far as one unit goes: its unit file state, and StartUnit, which starts the daemon
// by taking the Avahi name on the bus as the real daemon would.
class FakeSystemd : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")
public:
    FakeSystemd(test::PrivateBus& bus, QString unitState)
        : bus_(bus)
        , unitState_(std::move(unitState))
        , connection_(bus.connect("fake-systemd")) {
        connection_.registerObject("/org/freedesktop/systemd1", this, QDBusConnection::ExportAllSlots);
        connection_.registerService("org.freedesktop.systemd1");
    }

    QStringList starts;
    bool refuse = false;

public Q_SLOTS:
    QString GetUnitFileState(const QString& unit) {
        if (unit != "avahi-daemon.service" || unitState_.isEmpty())
            sendErrorReply("org.freedesktop.DBus.Error.FileNotFound", "No such file or directory");
        return unitState_;
    }
    QDBusObjectPath StartUnit(const QString& unit, const QString& mode) {
        starts << unit + " " + mode + (message().isInteractiveAuthorizationAllowed() ? " interactive" : "");
        if (refuse) {
            sendErrorReply("org.freedesktop.DBus.Error.AccessDenied", "Access denied");
            return {};
        }
        bus_.connect("fake-avahi").registerService("org.freedesktop.Avahi");
        return QDBusObjectPath("/org/freedesktop/systemd1/job/1");
    }

private:
    test::PrivateBus& bus_;
    QString unitState_;
    QDBusConnection connection_;
};

// Does `what` and waits for the card's next look at the bus.
bool nextCheck(LocalNetworkCard& card, const std::function<void()>& what) {
    bool seen = false;
    const auto connection = QObject::connect(&card, &LocalNetworkCard::checked, [&] { seen = true; });
    what();
    const bool done = test::spinUntil([&] { return seen; });
    QObject::disconnect(connection);
    return done;
}

// The panel over a bridge whose card looks at a private system bus.
struct Panel {
    explicit Panel(const QString& busAddress)
        : env("DBUS_SYSTEM_BUS_ADDRESS", busAddress.toStdString()) {
        engine.addImageProvider("symbol", new SymbolImageProvider);
        qmlRegisterType<PairingArtworkItem>("Velto", 1, 0, "PairingArtwork");
        engine.rootContext()->setContextProperty("hub", &bridge);
        view.setResizeMode(QQuickView::SizeViewToRootObject);
        view.setSource(QUrl("qrc:/velto/qml/MenuBarPanel.qml"));
        view.show();
    }
    QQuickItem* find(const char* name) const { return view.rootObject()->findChild<QQuickItem*>(name); }
    bool shows(const char* name) const {
        const QQuickItem* item = find(name);
        return item && item->isVisible() && item->height() > 0;
    }
    void click(const char* name) {
        QQuickItem* item = find(name);
        ASSERT_TRUE(item) << name;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    QImage picture(const QString& name) {
        test::spin(50);
        const QImage image = view.grabWindow();
        test::saveScreenshot(image, name);
        return image;
    }

    test::ScopedEnv env;
    HubBridge bridge{nullptr};
    QQmlEngine engine;
    QQuickView view{&engine, nullptr};
};

TEST(LocalNetworkCardTest, NamesWhatLinuxCanTellAboutTheDaemon) {
    VELTO_REQUIRE_DISPLAY();
    struct Case {
        const char* what;
        bool bus;
        std::optional<QString> systemdUnitState; // none: no systemd on the bus
        bool avahiRunning;
        Cause cause;
    };
    const Case cases[] = {
        // With the daemon installed or not, the missing bus is what to fix first, not the package.
        {"no system bus", false, std::nullopt, false, Cause::noSystemBus},
        // The daemon's program is installed here (the tests need it): it only needs starting.
        {"no systemd, the daemon installed", true, std::nullopt, false, Cause::notRunning},
        {"systemd has no such unit", true, QString(), false, Cause::notInstalled},
        {"the unit is masked", true, "masked", false, Cause::masked},
        {"the unit is disabled", true, "disabled", false, Cause::stopped},
        {"the unit is enabled but stopped", true, "enabled", false, Cause::stopped},
        {"the daemon runs", true, "enabled", true, Cause::notPublished},
    };
    for (const auto& c : cases) {
        test::PrivateBus bus;
        ASSERT_FALSE(bus.address.isEmpty()) << bus.dbus.failure();
        std::unique_ptr<FakeSystemd> systemd;
        if (c.systemdUnitState) systemd = std::make_unique<FakeSystemd>(bus, *c.systemdUnitState);
        if (c.avahiRunning) bus.connect("avahi").registerService("org.freedesktop.Avahi");

        Panel panel(c.bus ? bus.address : "unix:path=/nonexistent/velto-system-bus");
        LocalNetworkCard& card = *panel.bridge.localNetwork();
        ASSERT_TRUE(nextCheck(card, [&] {
            panel.bridge.apply({.status = VeltoServer::Status::listening(), .localNetworkBlocked = true});
        })) << c.what;
        EXPECT_EQ(card.cause(), c.cause) << c.what;
        const auto texts = LocalNetworkCard::texts(c.cause);
        EXPECT_EQ(card.title().toStdString(), texts.title) << c.what;
        EXPECT_TRUE(panel.shows("localNetwork.warning")) << c.what;
        // A button only where pressing it can help.
        EXPECT_EQ(panel.shows("localNetwork.start"), c.cause == Cause::stopped) << c.what;
        EXPECT_EQ(texts.detail.find("macOS"), std::string::npos) << c.what;
        // Only a daemon that is missing is to be installed.
        EXPECT_EQ(texts.detail.find("apt install") != std::string::npos, c.cause == Cause::notInstalled)
            << c.what;
        panel.picture("panel-local-network-" + QString(c.what).replace(' ', '-'));
    }
}

// Where no systemd answers, whether the daemon's program is there tells a missing daemon, to be installed,
// from a stopped one, to be started; the title and the detail agree.
TEST(LocalNetworkCardTest, WithoutSystemdTheDaemonsProgramTellsInstallFromStart) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << bus.dbus.failure();
    test::ScopedTemporaryDirectory folder;
    const auto installed = folder.path() / "avahi-daemon";
    std::ofstream(installed) << "#!/bin/sh\n";
    struct Case {
        const char* what;
        std::filesystem::path program;
        Cause cause;
        const char* title;
        const char* fix;
    };
    const Case cases[] = {
        {"installed", installed, Cause::notRunning, "avahi-daemon is not running",
         "service avahi-daemon start"},
        {"missing", folder.path() / "nothing-here", Cause::notInstalled, "avahi-daemon is not installed",
         "apt install avahi-daemon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LocalNetworkCard card({.busAddress = bus.address, .daemonPrograms = {c.program.string()}});
        ASSERT_TRUE(nextCheck(card, [&] { card.setWanted(true); }));
        EXPECT_EQ(card.cause(), c.cause);
        EXPECT_EQ(card.title().toStdString(), c.title);
        EXPECT_TRUE(card.detail().contains(c.fix)) << card.detail().toStdString();
        EXPECT_TRUE(card.actionTitle().isEmpty()) << "no systemd to start it with";
    }
}

TEST(LocalNetworkCardTest, StartingAStoppedDaemonFromThePanel) {
    VELTO_REQUIRE_DISPLAY();
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << bus.dbus.failure();
    FakeSystemd systemd(bus, "disabled");
    Panel panel(bus.address);
    ASSERT_TRUE(panel.view.rootObject());
    LocalNetworkCard& card = *panel.bridge.localNetwork();

    // Nothing is asked while the card is not shown.
    panel.bridge.apply({.status = VeltoServer::Status::listening()});
    EXPECT_FALSE(card.wanted());
    EXPECT_FALSE(panel.shows("localNetwork.warning"));

    panel.bridge.apply({.status = VeltoServer::Status::listening(), .localNetworkBlocked = true});
    ASSERT_TRUE(test::spinUntil([&] { return card.cause() == Cause::stopped; }));
    EXPECT_TRUE(panel.shows("localNetwork.warning"));
    EXPECT_TRUE(panel.shows("localNetwork.start"));
    panel.picture("panel-local-network-daemon-stopped");

    // Refused (the consent prompt was dismissed): the card says so and still offers to start it.
    systemd.refuse = true;
    panel.click("localNetwork.start");
    ASSERT_TRUE(test::spinUntil([&] { return card.detail().contains("Access denied"); }));
    EXPECT_EQ(systemd.starts, QStringList{"avahi-daemon.service replace interactive"});
    EXPECT_EQ(card.cause(), Cause::stopped);
    panel.picture("panel-local-network-start-refused");

    // Started: the daemon runs, and until the advertisement registers the card names what is left.
    systemd.refuse = false;
    panel.click("localNetwork.start");
    ASSERT_TRUE(test::spinUntil([&] { return card.cause() == Cause::notPublished; }, 8000));
    EXPECT_EQ(systemd.starts.size(), 2);
    EXPECT_FALSE(panel.shows("localNetwork.start"));
    EXPECT_FALSE(card.detail().contains("Access denied"));
    panel.picture("panel-local-network-not-published");

    // A connected phone has found this computer: no card, whatever the advertisement did.
    panel.bridge.apply(
        {.status = VeltoServer::Status::connected("Ana's phone"), .localNetworkBlocked = true});
    EXPECT_FALSE(panel.shows("localNetwork.warning"));
    EXPECT_FALSE(card.wanted());
    // Registered: gone.
    panel.bridge.apply({.status = VeltoServer::Status::listening()});
    EXPECT_FALSE(panel.shows("localNetwork.warning"));
}

TEST(LocalNetworkCardTest, LooksAgainOnlyWhileAWindowShowsIt) {
    VELTO_REQUIRE_DISPLAY();
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << bus.dbus.failure();
    FakeSystemd systemd(bus, "disabled");
    LocalNetworkCard card({.busAddress = bus.address, .recheckMs = 20});
    QWindow panel;
    card.watchWindow(&panel);
    int looks = 0;
    QObject::connect(&card, &LocalNetworkCard::checked, [&] { ++looks; });

    // Wanted behind a closed panel: one look, so the card is ready, and then nothing.
    card.setWanted(true);
    ASSERT_TRUE(test::spinUntil([&] { return looks == 1; }));
    test::spin(200);
    EXPECT_EQ(looks, 1);
    EXPECT_FALSE(card.rechecking());

    // On screen: a fresh look at once, and again every few moments.
    panel.show();
    ASSERT_TRUE(test::spinUntil([&] { return looks >= 3; }));
    EXPECT_EQ(card.cause(), Cause::stopped);

    panel.hide();
    EXPECT_FALSE(card.rechecking());
    test::spin(100); // an answer on its way may still land
    const int hidden = looks;
    test::spin(200);
    EXPECT_EQ(looks, hidden);
}

// Shown while the system bus is frozen, the card connects to it to ask for the daemon, and the GUI thread
// goes on meanwhile. (Not among the threaded suites: Qt hands its bus connections between threads through
// locks of its own, which ThreadSanitizer does not see, and reports races inside libdbus and in Qt's shared
// strings.)
TEST(LocalNetworkCardTest, TheGuiThreadGoesOnWhileTheSystemBusIsFrozen) {
    test::PrivateDBus system(test::PrivateDBus::Type::system);
    ASSERT_TRUE(system.isRunning()) << system.failure();
    test::GuiThread ui;
    LocalNetworkCard card({.busAddress = QString::fromStdString(system.address()), .recheckMs = 50});
    std::atomic<int>* looking = nullptr;
    QObject::connect(&card, &LocalNetworkCard::checked, [&] {
        if (looking) --*looking;
        looking = nullptr;
        card.setWanted(false);
    });
    const auto show = [&](std::atomic<int>& pending) {
        ++pending;
        looking = &pending;
        card.setWanted(true);
    };
    const pid_t bus = system.pid();
    EXPECT_TRUE(test::staysResponsive(
        ui, "local network card, system bus frozen", [&] { ::kill(bus, SIGSTOP); },
        [&] { ::kill(bus, SIGCONT); }, show));
    // Frozen for longer than a greeting may take, the bus was taken as not there; once it answers again, the
    // next look finds it.
    EXPECT_EQ(card.cause(), Cause::noSystemBus);
    looking = nullptr;
    EXPECT_TRUE(nextCheck(card, [&] { card.setWanted(true); }));
    EXPECT_NE(card.cause(), Cause::noSystemBus);
}

// The application quits while the card connects to a frozen system bus: the card's end waits for the
// greeting's own bound, not for the bus library's 25 s.
TEST(LocalNetworkCardTest, AFrozenSystemBusDoesNotHoldUpItsEnd) {
    test::PrivateDBus system(test::PrivateDBus::Type::system);
    ASSERT_TRUE(system.isRunning()) << system.failure();
    ::kill(system.pid(), SIGSTOP);
    auto card = std::make_unique<LocalNetworkCard>(
        LocalNetworkCard::Options{.busAddress = QString::fromStdString(system.address())});
    card->setWanted(true);
    const auto start = std::chrono::steady_clock::now();
    card.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(system.pid(), SIGCONT);
    EXPECT_LT(took, std::chrono::seconds(10));
}

} // namespace
} // namespace velto

#include "LocalNetworkCardTest.moc"
