#include "VeltoMac/app/SingleInstance.h"

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QDBusConnection>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

namespace velto {
namespace {

// A private session bus for the test, stopped at the end.
struct PrivateBus {
    PrivateBus() {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) return;
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        if (!daemon.waitForReadyRead(10000)) return;
        address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        for (const auto& name : names)
            QDBusConnection::disconnectFromBus(name);
        daemon.terminate();
        daemon.waitForFinished(5000);
    }
    QDBusConnection connect(const QString& name) {
        names << name;
        return QDBusConnection::connectToBus(address, name);
    }
    QProcess daemon;
    QString address;
    QStringList names;
};

TEST(SingleInstanceTest, OnTheSessionBusTheSecondCopyHandsOver) {
    PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    SingleInstance first(bus.connect("first"), "unused");
    SingleInstance second(bus.connect("second"), "unused");
    QStringList received;
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&](const QStringList& arguments) {
        received = arguments;
        ++activations;
    });
    ASSERT_TRUE(first.claim());
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.handOver({"velto-mac", "--open-settings", "deck"}));
    EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));
    EXPECT_EQ(received, (QStringList{"velto-mac", "--open-settings", "deck"}));
}

TEST(SingleInstanceTest, WithoutABusALocalSocketDoesTheSame) {
    test::ScopedTemporaryDirectory dir;
    const QString socket = QString::fromStdString((dir.path() / "velto.socket").string());
    {
        // A socket file left by a copy that crashed does not block the next one.
        QFile stale(socket);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance first(std::nullopt, socket);
    SingleInstance second(std::nullopt, socket);
    QStringList received;
    QObject::connect(&first, &SingleInstance::activationRequested,
                     [&](const QStringList& arguments) { received = arguments; });
    ASSERT_TRUE(first.claim());
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.handOver({"velto-mac"}));
    EXPECT_TRUE(test::spinUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList{"velto-mac"});
    // Nobody there: the hand-over reports it, so the caller carries on.
    SingleInstance lonely(std::nullopt, QString::fromStdString((dir.path() / "nobody.socket").string()));
    EXPECT_FALSE(lonely.handOver({"velto-mac"}));
}

} // namespace
} // namespace velto
