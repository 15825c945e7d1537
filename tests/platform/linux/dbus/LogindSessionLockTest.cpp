/*
 * Checks what a session lock reports for each way logind can respond, using a private bus. A fake
 * session object takes the login1 name there and either counts a Lock call or throws a configured
 * D-Bus error. The test runs from an absent service through success and three refusals to an
 * unreachable bus, comparing the returned text; nullopt means the lock succeeded.
 */
#include "platform/linux/dbus/LogindSessionLock.h"

#include "tests/support/PrivateDBus.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <utility>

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
            // Runs on the connection's event-loop thread while the test thread may call
            // setRefusal, so both take the mutex.
            std::lock_guard lock(mutex_);
            if (refusal_.first.empty()) {
                ++locks;
                return;
            }
            throw sdbus::Error(refusal_.first, refusal_.second);
        });
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    ~FakeLogindSession() {
        // Stops the loop before the object goes, so that no Lock call is being handled while its
        // handler is destroyed.
        connection_->leaveEventLoop();
        object_.reset();
    }
    // Counts accepted calls only; a refused one throws without reaching the increment.
    std::atomic<int> locks{0};
    // The error the next calls answer with (name and message); an empty name locks.
    void setRefusal(std::pair<std::string, std::string> error) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(error);
    }

private:
    std::mutex mutex_;
    std::pair<std::string, std::string> refusal_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

TEST(LogindSessionLockTest, LocksTheSessionWhereLogindAnswers) {
    test::PrivateDBus bus(test::PrivateDBus::Type::system);
    if (bus.address().empty()) GTEST_SKIP() << bus.failure();
    LogindSessionLock::Options options{bus.address(), std::chrono::milliseconds(500)};
    {
        // The bus runs here, but nothing owns org.freedesktop.login1 yet.
        LogindSessionLock nobody(options);
        EXPECT_EQ(nobody.lock(), "logind is not running");
    }
    FakeLogindSession logind(bus.address());
    LogindSessionLock lock(options);
    EXPECT_EQ(lock.lock(), std::nullopt);
    EXPECT_EQ(logind.locks.load(), 1);

    logind.setRefusal(
        {"org.freedesktop.login1.NoSessionForPID", "PID 1234 does not belong to any known session"});
    EXPECT_EQ(lock.lock(), "Velto is not running in a login session");
    logind.setRefusal({"org.freedesktop.DBus.Error.AccessDenied", "Permission denied"});
    EXPECT_EQ(lock.lock(), "logind refused (Permission denied)");
    // An error name without wording of its own is reported with both name and message.
    logind.setRefusal({"org.example.Odd", "strange"});
    EXPECT_EQ(lock.lock(), "logind answered org.example.Odd: strange");

    LogindSessionLock unreachable({"unix:path=/nonexistent/velto-bus", std::chrono::milliseconds(100)});
    EXPECT_EQ(unreachable.lock(), "the system bus is not running");
}

} // namespace
} // namespace velto
