#include "platform/linux/DesktopOverlayProbe.h"

#include "tests/support/BusStandIn.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <atomic>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

constexpr const char* kShellInterface = R"(
<node>
  <interface name="org.gnome.Shell">
    <property name="OverviewActive" type="b" access="readwrite"/>
  </interface>
</node>)";

// GNOME Shell's overview flag on a private bus, served from its own thread.
class FakeShell {
public:
    // Waits until the thread has finished its setup, so a probe created afterwards does not race
    // with the export. That wait also makes context_ and loop_, written by the thread, visible to
    // the destructor.
    FakeShell(const std::string& address, bool ownName)
        : thread_([this, address, ownName] { run(address, ownName); }) {
        ready_.get_future().wait();
    }
    // The loop has to end before the join, or the join would wait forever. The thread uses the
    // members, so it must be gone before they are destroyed.
    ~FakeShell() {
        test::quitOnItsContext(context_, loop_);
        thread_.join();
    }
    // Written by the test thread while the serving thread reads it in getProperty.
    std::atomic<bool> overviewActive{false};

private:
    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GError**, gpointer self) {
        // The new variant carries a floating reference, which GDBus takes over, so it is not
        // released here.
        return g_variant_new_boolean(static_cast<FakeShell*>(self)->overviewActive.load());
    }

    void run(const std::string& address, bool ownName) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers method and property calls on the context that is the thread's default at
        // registration. It therefore has to be pushed first, and the loop below must run that same
        // context.
        g_main_context_push_thread_default(context);
        context_ = context;
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kShellInterface, nullptr);
        static const GDBusInterfaceVTable vtable{nullptr, &FakeShell::getProperty, nullptr, {}};
        const guint registration = g_dbus_connection_register_object(
            connection, "/org/gnome/Shell", node->interfaces[0], &vtable, this, nullptr, nullptr);
        // Without the name the object is still exported, but a call addressed to org.gnome.Shell
        // does not reach it. The call is synchronous, so it is over before ready_ is set.
        if (ownName) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.gnome.Shell", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                5000, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        // Set before the loop runs; a request that arrives in between waits in the context and is
        // served once the loop starts.
        ready_.set_value();
        g_main_loop_run(loop_);
        g_dbus_connection_unregister_object(connection, registration);
        g_dbus_node_info_unref(node);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::promise<void> ready_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // Declared last because members are initialised in order: the thread uses the flag, the
    // promise and both pointers as soon as it starts.
    std::thread thread_;
};

class DesktopOverlayProbeThreadedTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        // The address may be null when no bus was started; it becomes an empty string, which leads
        // to the skip.
        address_ = g_test_dbus_get_bus_address(bus_) ? g_test_dbus_get_bus_address(bus_) : "";
        if (address_.empty()) GTEST_SKIP() << "no private session bus could be started";
    }
    void TearDown() override {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    GTestDBus* bus_ = nullptr;
    std::string address_;
};

TEST_F(DesktopOverlayProbeThreadedTest, AsksGnomeShellWhetherItsOverviewIsShowing) {
    FakeShell shell(address_, true);
    DesktopOverlayProbe probe(address_);
    EXPECT_FALSE(probe.isOnScreen());
    shell.overviewActive = true;
    // One question may take only a tenth of a second, and a late answer counts as no overview: on a loaded
    // machine it takes a few.
    EXPECT_TRUE(test::waitUntil([&] { return probe.isOnScreen(); }, std::chrono::seconds(20)));
}

TEST_F(DesktopOverlayProbeThreadedTest, FalseWhenNothingCanTell) {
    {
        FakeShell unnamed(address_, false); // the shell's object exists, but nobody owns its name
        // The flag is on, so a false answer can only come from the name that nobody owns, not from
        // the property.
        unnamed.overviewActive = true;
        EXPECT_FALSE(DesktopOverlayProbe(address_).isOnScreen());
    }
    // No bus can be reached at this address, and the probe has to answer false instead of failing.
    EXPECT_FALSE(DesktopOverlayProbe("unix:path=/nonexistent/velto-bus").isOnScreen());
}

} // namespace
} // namespace velto
