#include "VeltoMac/app/SingleInstance.h"

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/PrivateBus.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QDBusConnection>
#include <QFile>
#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(SingleInstanceTest, OnTheSessionBusTheSecondCopyHandsOver) {
    test::PrivateBus bus;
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
