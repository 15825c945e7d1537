#pragma once

// Runs a test on a session bus of its own: the test program starts itself again for that one test with a
// private bus (no service files, so nothing is started on demand for a name: a real keyring never answers in
// place of a stand-in) as its session bus, and its files in a temporary home. The child finds the bus's
// address in VELTO_PRIVATE_BUS too, and starts whatever it serves on it itself.

#include "tests/support/ChildTest.h"
#include "tests/support/PrivateDBus.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace velto::test {

class PrivateBusTest {
public:
    // True in the child that runs on the private bus.
    static bool inside() {
        const char* flag = std::getenv("VELTO_PRIVATE_BUS_TEST");
        return flag && std::string_view(flag) == "1";
    }

    // From the parent: runs the current test in the child and reports how it went; `output` gets its log.
    static ChildOutcome runCurrentTest(std::string& output) {
        if (inside()) return ChildOutcome::inside;
        PrivateDBus bus;
        if (!bus.isRunning()) {
            output = bus.failure();
            return ChildOutcome::unavailable;
        }
        // Inside the bus's own folder, which goes with it.
        const std::string home = bus.directory() + "/home";
        std::filesystem::create_directories(home);
        const std::string filter = currentTestFilter();
        const std::string command = "env DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(bus.address()) +
                                    " VELTO_PRIVATE_BUS=" + shellQuoted(bus.address()) +
                                    " VELTO_PRIVATE_BUS_TEST=1 HOME=" + shellQuoted(home) +
                                    " XDG_RUNTIME_DIR=" + shellQuoted(home) +
                                    " XDG_DATA_HOME=" + shellQuoted(home + "/data") +
                                    " XDG_CONFIG_HOME=" + shellQuoted(home + "/config") + " " +
                                    shellQuoted(std::filesystem::read_symlink("/proc/self/exe").string()) +
                                    " --gtest_filter=" + shellQuoted(filter) + " 2>&1";
        return runChildTest(command, filter, output);
    }
};

} // namespace velto::test

// The first statement of a test body that must run on a private session bus: in the parent it runs the test
// again in the child and ends with the child's outcome (skipped when no bus can be started); in the child it
// does nothing.
#define VELTO_ON_PRIVATE_BUS()                                                                               \
    do {                                                                                                     \
        std::string busOutput_;                                                                              \
        VELTO_END_WITH_CHILD(::velto::test::PrivateBusTest::runCurrentTest(busOutput_), busOutput_)          \
    } while (false)
