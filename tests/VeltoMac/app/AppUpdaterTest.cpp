#include "VeltoMac/app/AppUpdater.h"

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/PrivateBus.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace velto {
namespace {

struct Catalogue {
    // The package that owns the searched file, if any, and the updates on offer.
    QString owner;
    QStringList updates;
    QStringList searchedFiles;
};

class FakeTransaction : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PackageKit.Transaction")
public:
    explicit FakeTransaction(Catalogue& catalogue)
        : catalogue_(catalogue) {}
public Q_SLOTS:
    void SearchFiles(qulonglong, const QStringList& files) {
        catalogue_.searchedFiles << files;
        answer(catalogue_.owner.isEmpty() ? QStringList() : QStringList{catalogue_.owner});
    }
    void GetUpdates(qulonglong) { answer(catalogue_.updates); }
Q_SIGNALS:
    void Package(uint info, const QString& packageId, const QString& summary);
    void Finished(uint exit, uint runtime);

private:
    // After the method's reply, as PackageKit does.
    void answer(QStringList ids) {
        QTimer::singleShot(0, this, [this, ids] {
            for (const auto& id : ids)
                Q_EMIT Package(1, id, "summary");
            Q_EMIT Finished(1, 3);
        });
    }
    Catalogue& catalogue_;
};

class FakePackageKit : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PackageKit")
public:
    FakePackageKit(QDBusConnection bus, Catalogue& catalogue)
        : bus_(std::move(bus))
        , catalogue_(catalogue) {
        bus_.registerObject("/org/freedesktop/PackageKit", this, QDBusConnection::ExportAllSlots);
        bus_.registerService("org.freedesktop.PackageKit");
    }
public Q_SLOTS:
    QDBusObjectPath CreateTransaction() {
        const QString path = QString("/transaction%1").arg(transactions_.size());
        transactions_.push_back(std::make_unique<FakeTransaction>(catalogue_));
        bus_.registerObject(path, transactions_.back().get(),
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
        return QDBusObjectPath(path);
    }

private:
    QDBusConnection bus_;
    Catalogue& catalogue_;
    std::vector<std::unique_ptr<FakeTransaction>> transactions_;
};

TEST(AppUpdaterTest, TellsOnlyAboutAnUpdateOfItsOwnPackage) {
    struct Case {
        const char* name;
        bool packageKit;
        Catalogue catalogue;
        QStringList told;
    };
    const Case cases[] = {
        {"no PackageKit: inert", false, {}, {}},
        {"a build from source: no package owns it", true, {"", {"velto-desktop;1.1;amd64;main"}}, {}},
        {"an update of its package",
         true,
         {"velto-desktop;1.0;amd64;installed", {"other;2.0;amd64;main", "velto-desktop;1.1;amd64;main"}},
         {"velto-desktop 1.1"}},
        {"updates of other packages only",
         true,
         {"velto-desktop;1.0;amd64;installed", {"other;2.0;amd64;main"}},
         {}},
    };
    int round = 0;
    for (const auto& c : cases) {
        test::PrivateBus bus;
        if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
        Catalogue catalogue = c.catalogue;
        std::unique_ptr<FakePackageKit> kit;
        if (c.packageKit)
            kit = std::make_unique<FakePackageKit>(bus.connect(QString("kit%1").arg(round)), catalogue);
        PackageKitUpdateCheck check(bus.connect(QString("app%1").arg(round++)), "/usr/bin/velto-mac");
        QStringList told;
        bool finished = false;
        QObject::connect(
            &check, &PackageKitUpdateCheck::updateAvailable,
            [&](const QString& package, const QString& version) { told << package + " " + version; });
        QObject::connect(&check, &PackageKitUpdateCheck::checkFinished, [&] { finished = true; });
        EXPECT_FALSE(check.isStarted()) << c.name; // made without starting
        check.startUpdater();
        check.startUpdater(); // a second start does nothing
        EXPECT_TRUE(check.isStarted());
        EXPECT_TRUE(test::spinUntil([&] { return finished; })) << c.name;
        EXPECT_EQ(told, c.told) << c.name;
        if (c.packageKit) {
            EXPECT_EQ(catalogue.searchedFiles.size(), 1) << c.name;
        }
    }
}

} // namespace
} // namespace velto

#include "AppUpdaterTest.moc"
