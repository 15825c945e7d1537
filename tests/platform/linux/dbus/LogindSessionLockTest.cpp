#include "platform/linux/dbus/LogindSessionLock.h"

#include "tests/support/PrivateDBus.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

namespace velto {
namespace {

// logind's session object as far as locking goes.
class FakeLogindSession {
public:
    explicit FakeLogindSession(const std::string& busAddress)
        : connection_(sdbus::createSessionBusConnectionWithAddress(busAddress)) {
        connection_->requestName("org.freedesktop.login1");
        object_ = sdbus::createObject(*connection_, "/org/freedesktop/login1/session/auto");
        object_->registerMethod("Lock").onInterface("org.freedesktop.login1.Session").implementedAs([this] {
            ++locks;
        });
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    ~FakeLogindSession() {
        connection_->leaveEventLoop();
        object_.reset();
    }
    std::atomic<int> locks{0};

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

TEST(LogindSessionLockTest, LocksTheSessionWhereLogindAnswers) {
    test::PrivateDBus bus(test::PrivateDBus::Type::system);
    if (bus.address().empty()) GTEST_SKIP() << bus.failure();
    LogindSessionLock::Options options{bus.address(), std::chrono::milliseconds(500)};
    {
        LogindSessionLock nobody(options);
        EXPECT_FALSE(nobody.lock());
    }
    FakeLogindSession logind(bus.address());
    LogindSessionLock lock(options);
    EXPECT_TRUE(lock.lock());
    EXPECT_EQ(logind.locks.load(), 1);

    LogindSessionLock unreachable({"unix:path=/nonexistent/velto-bus", std::chrono::milliseconds(100)});
    EXPECT_FALSE(unreachable.lock());
}

} // namespace
} // namespace velto
