// A test under the private keyring uses only what it brings: its bus starts on demand GNOME Keyring and none
// of the services the machine has installed (on a desktop's machine its portals, prompters and wallets would
// answer in the test's place, or hang it), and no process the test started outlives it, not even one that
// left its parent, its process group and its session.

#include "tests/support/KeyringPrompter.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velto {
namespace {

// What the bus at `address` would start on demand, sorted; empty when it does not answer.
std::vector<std::string> activatableNames(const std::string& address) {
    std::vector<std::string> names;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return names;
    if (GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000,
                                                      nullptr, nullptr)) {
        GVariantIter* list = nullptr;
        g_variant_get(reply, "(as)", &list);
        const char* name = nullptr;
        while (g_variant_iter_loop(list, "&s", &name))
            names.emplace_back(name);
        g_variant_iter_free(list);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether `pid` runs (has not ended, nor waits to be reaped).
bool running(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(PrivateKeyringBusTest, TheBusStartsOnlyTheKeyringAndNothingTheTestStartedOutlivesIt) {
    if (!test::PrivateKeyring::inside()) {
        // The child writes down the processes it leaves running; the parent looks for them once it ended.
        const std::string pids = "/tmp/velto-outliving-" + std::to_string(::getpid());
        std::remove(pids.c_str());
        std::string output;
        test::ChildOutcome outcome;
        {
            test::ScopedEnv record("VELTO_OUTLIVING_PIDS", pids);
            outcome = test::PrivateKeyring::runCurrentTest(output, false);
        }
        if (outcome == test::ChildOutcome::unavailable) GTEST_SKIP() << output;
        ASSERT_EQ(outcome, test::ChildOutcome::passed) << output;
        std::ifstream file(pids);
        std::vector<pid_t> left;
        for (pid_t pid = 0; file >> pid;)
            left.push_back(pid);
        std::remove(pids.c_str());
        ASSERT_EQ(left.size(), 2u) << "the child wrote down no processes";
        for (const pid_t pid : left) {
            EXPECT_FALSE(running(pid)) << "process " << pid << " outlived the test";
            if (running(pid)) ::kill(pid, SIGKILL);
        }
        return;
    }

    const std::string bus = test::KeyringPrompter::busAddress();
    ASSERT_FALSE(bus.empty());
    EXPECT_EQ(activatableNames(bus),
              (std::vector<std::string>{"org.freedesktop.DBus", "org.freedesktop.secrets"}))
        << "the bus starts services the test did not bring";

    // The keyring, started on demand for its name.
    ASSERT_EQ(std::system(("dbus-send --bus=" + test::shellQuoted(bus) +
                           " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                           "org.freedesktop.DBus.StartServiceByName string:org.freedesktop.secrets uint32:0 "
                           ">/dev/null")
                              .c_str()),
              0);
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    const std::string pids = std::getenv("VELTO_OUTLIVING_PIDS");
    std::ofstream(pids, std::ios::app) << keyring << "\n";
    // A process that leaves its parent, its group and its session, as a daemon does.
    ASSERT_EQ(std::system(("setsid -f /bin/sh -c 'echo $$ >> " + pids +
                           "; exec sleep 300' </dev/null >/dev/null 2>&1")
                              .c_str()),
              0);
    const auto written = [&] {
        std::ifstream file(pids);
        int count = 0;
        for (pid_t pid = 0; file >> pid;)
            ++count;
        return count == 2;
    };
    for (int i = 0; i < 100 && !written(); ++i)
        g_usleep(50'000);
    EXPECT_TRUE(written());
}

} // namespace
} // namespace velto
