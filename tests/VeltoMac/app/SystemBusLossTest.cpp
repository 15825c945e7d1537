// The system bus killed under the running program (with the Avahi daemon on it, which ends with it) and
// started again: the program goes on, says once in its hub log what was lost and that the phones cannot
// find it, says once that the bus is back, and is found on the local network again once the daemon is
// back; with Bluetooth chosen, BlueZ on the new bus gets its GATT application and advertisement again. A
// SIGTERM then stops it as ever.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/platform/linux/bluez/FakeBluez.h"
#include "tests/support/PrivateAvahiDaemon.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace velto {
namespace {

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class SystemBusLossTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELTO_REQUIRE_DISPLAY();
        if (!session_.isRunning()) GTEST_SKIP() << session_.failure();
        if (!system_.startAvahi()) GTEST_SKIP() << system_.failure();
        std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all);
        std::ofstream(folder_.path() / "lsan.supp") << test::kQtLeakSuppressions;
    }
    void TearDown() override {
        if (mac_.state() == QProcess::NotRunning) return;
        mac_.kill();
        mac_.waitForFinished(30000);
    }

    QProcessEnvironment environment() const {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(session_.address()));
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString(system_.busAddress()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder_.path().string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((folder_.path() / "config").string()));
        env.insert("LSAN_OPTIONS",
                   QString::fromStdString("suppressions=" + (folder_.path() / "lsan.supp").string()));
        return env;
    }
    std::string macLog() {
        log_ += mac_.readAllStandardOutput().toStdString();
        return log_;
    }
    // The panel's height in its latest picture; 0 before there is one.
    int panelHeight() const {
        return QImage(QString::fromStdString((folder_.path() / "panel.png").string())).height();
    }
    bool logShows(const std::string& part, int ms = 30000) {
        return test::spinUntil([&] { return macLog().find(part) != std::string::npos; }, ms);
    }
    // What velto-phone finds on the local network through the daemon on the private system bus.
    std::string discover() {
        QProcess phone;
        phone.setProcessEnvironment(environment());
        phone.start(VELTO_PHONE_PROGRAM, {"discover", "--seconds", "3"});
        if (!phone.waitForFinished(60000)) return "velto-phone did not end";
        return phone.readAllStandardOutput().toStdString();
    }
    // Whether velto-phone finds this program's advertisement, asked a few times while the daemon settles.
    bool found(const std::string& deviceID) {
        for (int i = 0; i < 5; ++i)
            if (discover().find("id=" + deviceID) != std::string::npos) return true;
        return false;
    }
    // Starts the program and waits until it is ready; its device identifier.
    std::string startMac(const QProcessEnvironment& env) {
        const auto ready = folder_.path() / "ready";
        mac_.setProcessEnvironment(env);
        mac_.start(VELTO_APP_PROGRAM,
                   QStringList{"--state-dir", QString::fromStdString((folder_.path() / "state").string()),
                               "--ready-file", QString::fromStdString(ready.string()), "--print-log",
                               "--panel-screenshot",
                               QString::fromStdString((folder_.path() / "panel.png").string())});
        EXPECT_TRUE(mac_.waitForStarted(10000));
        EXPECT_TRUE(test::waitForReadyFile(mac_, ready)) << mac_.readAllStandardError().toStdString();
        return test::readyValues(ready)["device-id"];
    }
    // A SIGTERM stops the program as ever, with nothing reported on its way out.
    void expectCleanStop() {
        ::kill(pid_t(mac_.processId()), SIGTERM);
        ASSERT_TRUE(mac_.waitForFinished(30000));
        const std::string errors = mac_.readAllStandardError().toStdString();
        EXPECT_EQ(mac_.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(mac_.exitCode(), 0) << errors;
        for (const char* fault : {"terminate called", "Sanitizer", "runtime error"})
            EXPECT_EQ(errors.find(fault), std::string::npos) << errors;
    }

    test::ScopedTemporaryDirectory folder_;
    test::PrivateDBus session_;
    test::PrivateAvahiDaemon system_;
    QProcess mac_;
    std::string log_;
};

TEST_F(SystemBusLossTest, TheBusGoingAndComingBackIsSaidOnceEachAndDiscoveryComesBack) {
    const std::string deviceID = startMac(environment());
    ASSERT_FALSE(deviceID.empty());
    ASSERT_TRUE(found(deviceID)) << "not advertised at the start\n" << macLog();
    ASSERT_TRUE(test::spinUntil([&] { return panelHeight() > 0; }, 30000));
    const int plainPanel = panelHeight();

    system_.stopBus();
    ASSERT_TRUE(logShows("system bus: the system bus went away (")) << macLog();
    // The advertisement's own line follows once its grace has passed; neither is said again.
    ASSERT_TRUE(logShows("Local Network advertisement lost - this computer is invisible to phones"))
        << macLog();
    // A while longer: a line said again would come in it.
    test::spinUntil([&] { return macLog().empty(); }, 3000);
    {
        const std::string log = macLog();
        EXPECT_EQ(count(log, "system bus: the system bus went away ("), 1u) << log;
        EXPECT_NE(log.find("discovery on the local network, Bluetooth, and locking the screen"),
                  std::string::npos)
            << log;
        EXPECT_EQ(count(log, "Local Network BLOCKED"), 0u) << log;
        EXPECT_EQ(count(log, "Local Network advertisement lost"), 1u) << log;
    }
    // The Local Network card comes up in the panel, saying what is off.
    EXPECT_TRUE(test::spinUntil([&] { return panelHeight() > plainPanel; }, 30000)) << plainPanel;
    // The panel's picture, for a person to look at.
    if (std::getenv("VELTO_KEEP_PANEL"))
        std::filesystem::copy_file(folder_.path() / "panel.png", std::getenv("VELTO_KEEP_PANEL"),
                                   std::filesystem::copy_options::overwrite_existing);

    ASSERT_TRUE(system_.startBus()) << system_.failure();
    ASSERT_TRUE(system_.startAvahi()) << system_.failure();
    ASSERT_TRUE(logShows("system bus: the system bus is back")) << macLog();
    ASSERT_TRUE(logShows("Local Network advertisement registered - this computer is visible again"))
        << macLog();
    EXPECT_TRUE(found(deviceID)) << "not advertised again\n" << macLog();
    EXPECT_TRUE(test::spinUntil([&] { return panelHeight() == plainPanel; }, 30000)) << "the card stays";
    {
        const std::string log = macLog();
        EXPECT_EQ(count(log, "system bus: the system bus is back"), 1u) << log;
        EXPECT_EQ(count(log, "system bus: the system bus went away ("), 1u) << log;
    }

    expectCleanStop();
}

// With Bluetooth chosen and BlueZ (the stand-in) on the system bus: the bus killed and started again twice.
// Each loss is said once, BlueZ on each new bus gets the application and the advertisement once each
// without Bluetooth being chosen again, and a central that subscribes reaches the program.
TEST_F(SystemBusLossTest, WithBluetoothChosenBlueZGetsTheServerAgainOnEachNewBus) {
    auto bluez = std::make_unique<test::FakeBluez>(system_.busAddress());
    std::filesystem::create_directories(folder_.path() / "state" / "defaults");
    std::ofstream(folder_.path() / "state" / "defaults" / "com.velto.mac.json")
        << "{\"com.velto.mac.linkPreference\": 4}\n";
    ASSERT_FALSE(startMac(environment()).empty());
    ASSERT_TRUE(bluez->waitForAdvertisement(std::chrono::seconds(30))) << "never advertised\n" << macLog();

    const std::string lost = "Bluetooth LE unavailable: the connection to the system bus broke";
    const std::string back = "bluetooth: the system bus is back - publishing to BlueZ again";
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // The bus killed under everyone on it; BlueZ ends with it.
        system_.stopBus();
        bluez.reset();
        ASSERT_TRUE(logShows("system bus: the system bus went away (")) << macLog();
        ASSERT_TRUE(test::spinUntil([&] { return count(macLog(), lost) == round; }, 30000)) << macLog();
        ASSERT_TRUE(system_.startBus()) << system_.failure();
        bluez = std::make_unique<test::FakeBluez>(system_.busAddress());
        ASSERT_TRUE(test::spinUntil([&] { return count(macLog(), back) == round; }, 30000)) << macLog();
        ASSERT_TRUE(bluez->waitForAdvertisement(std::chrono::seconds(30))) << "not advertised again\n"
                                                                           << macLog();
        ASSERT_TRUE(bluez->waitForApplication(std::chrono::seconds(30))) << macLog();
        // A while longer: a second registration would come in it.
        test::spinUntil([] { return false; }, 1000);
        EXPECT_EQ(bluez->advertisementRegistrations(), 1);
        EXPECT_EQ(bluez->applicationRegistrations(), 1);
        const std::string log = macLog();
        EXPECT_EQ(count(log, "system bus: the system bus went away ("), round) << log;
        EXPECT_EQ(count(log, "system bus: the system bus is back"), round) << log;
        EXPECT_EQ(count(log, lost), round) << log;
        EXPECT_EQ(count(log, "Bluetooth LE unavailable: BlueZ is not running"), 0u) << log;
    }

    // A central subscribing to the published server reaches the program.
    const auto application = bluez->application();
    ASSERT_TRUE(application);
    const std::string central = bluez->addCentral("11:22:33:44:55:66");
    for (const auto& [uuid, characteristic] : application->characteristics)
        if (std::count(characteristic.flags.begin(), characteristic.flags.end(), "notify"))
            EXPECT_EQ(bluez->subscribe(central, uuid), std::nullopt) << uuid;
    EXPECT_TRUE(logShows("bluetooth: peer connected - sealing the link")) << macLog();

    expectCleanStop();
}

// A quit while the system bus is gone, with BlueZ's connection broken under the server, ends as cleanly as
// any other, drawn with OpenGL as on a desktop.
TEST_F(SystemBusLossTest, AQuitWhileTheBusIsGoneEndsCleanly) {
    auto bluez = std::make_unique<test::FakeBluez>(system_.busAddress());
    std::filesystem::create_directories(folder_.path() / "state" / "defaults");
    std::ofstream(folder_.path() / "state" / "defaults" / "com.velto.mac.json")
        << "{\"com.velto.mac.linkPreference\": 4}\n";
    auto env = environment();
    test::drawWithOpenGL(env);
    ASSERT_FALSE(startMac(env).empty());
    ASSERT_TRUE(bluez->waitForAdvertisement(std::chrono::seconds(30))) << "never advertised\n" << macLog();
    ASSERT_TRUE(test::spinUntil([&] { return panelHeight() > 0; }, 30000)) << "nothing drawn";

    system_.stopBus();
    bluez.reset();
    ASSERT_TRUE(logShows("Bluetooth LE unavailable: the connection to the system bus broke")) << macLog();
    ASSERT_TRUE(logShows("system bus: the system bus went away (")) << macLog();
    expectCleanStop();
}

} // namespace
} // namespace velto
