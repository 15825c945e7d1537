#pragma once

#include "tests/support/ChildTest.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/TestProcess.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velto::test {

// Runs a test against a real Secret Service without touching the user's keyring: the test program starts
// itself again for that one test under a private session bus (dbus-run-session) with a freshly unlocked
// GNOME Keyring (a throwaway password, `password`, creates its login collection) whose files live in a
// temporary home; or, asked for, with GNOME Keyring started on demand and no login collection at all. The
// bus starts on demand only that keyring: none of the services the machine has installed (a desktop's
// portals, prompters and wallets), and every process the test started ends with it. The child finds the
// private bus's address in VELTO_PRIVATE_BUS too (a test environment may hide the usual one).
class PrivateKeyring {
public:
    using Outcome = ChildOutcome;
    static constexpr const char* password = "velto-test";

    // True in the child that runs under the private keyring.
    static bool inside() {
        const char* flag = std::getenv("VELTO_PRIVATE_KEYRING");
        return flag && std::string_view(flag) == "1";
    }

    // From the parent: runs the current test in the child and reports how it went; `output` gets its log.
    static Outcome runCurrentTest(std::string& output, bool loginKeyring = true) {
        if (inside()) return Outcome::inside;
        if (!onPath("dbus-run-session") || !onPath("gnome-keyring-daemon")) {
            output = "gnome-keyring-daemon or dbus-run-session is not installed";
            return Outcome::unavailable;
        }
        const std::string filter = currentTestFilter();

        char pattern[] = "/tmp/velto-keyring-XXXXXX";
        const char* home = ::mkdtemp(pattern);
        if (!home) {
            output = "no temporary folder";
            return Outcome::failed;
        }
        // libsecret leaks a little inside GIO for every item it creates; full stacks let the suppression
        // name that one place, so leaks of the caller still show.
        const std::string suppressions = std::string(home) + "/lsan.supp";
        // So does a prompt whose write was cut short at the end: the answer to its dismissal comes to a main
        // context that no longer runs.
        std::ofstream(suppressions) << "leak:secret_item_new_for_dbus_path\nleak:_secret_prompt_instance\n";
        // The bus's configuration: the keyring is the one service it starts.
        const std::string services = std::string(home) + "/services";
        PrivateDBus::addService(services, "org.freedesktop.secrets",
                                findProgram("gnome-keyring-daemon") +
                                    " --start --foreground --components=secrets");
        const std::string configuration = std::string(home) + "/bus.conf";
        std::ofstream(configuration) << PrivateDBus::configuration(
            PrivateDBus::Type::session, "unix:path=" + std::string(home) + "/bus", services);
        const std::string start = loginKeyring ? "printf '" + std::string(password) +
                                                     "' | gnome-keyring-daemon --unlock --components=secrets "
                                                     ">/dev/null 2>&1 || exit 77; "
                                               : std::string();
        const std::string script = start + "exec env VELTO_PRIVATE_KEYRING=1 "
                                           "VELTO_PRIVATE_BUS=\"$DBUS_SESSION_BUS_ADDRESS\" \"$0\" "
                                           "--gtest_filter=\"$1\"";
        const std::string command =
            "env -u DBUS_SESSION_BUS_ADDRESS ASAN_OPTIONS=" +
            shellQuoted(appended("ASAN_OPTIONS", "fast_unwind_on_malloc=0")) +
            " LSAN_OPTIONS=" + shellQuoted(appended("LSAN_OPTIONS", "suppressions=" + suppressions)) +
            " HOME=" + shellQuoted(home) + " XDG_RUNTIME_DIR=" + shellQuoted(home) +
            " XDG_DATA_HOME=" + shellQuoted(std::string(home) + "/data") +
            " dbus-run-session --config-file=" + shellQuoted(configuration) + " -- /bin/sh -c " +
            shellQuoted(script) + " " +
            shellQuoted(std::filesystem::read_symlink("/proc/self/exe").string()) + " " +
            shellQuoted(filter) + " 2>&1";

        int exitCode = 0;
        const Outcome outcome = runChildTest(command, filter, output, &exitCode);
        // The keyring daemon leaves when its bus goes and may still write its files on the way out.
        std::error_code ignored;
        for (int attempt = 0; attempt < 30 && std::filesystem::exists(home, ignored); ++attempt) {
            std::filesystem::remove_all(home, ignored);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (exitCode == 77) output = "gnome-keyring-daemon could not be started: " + output;
        return outcome;
    }

private:
    static std::string appended(const char* variable, const std::string& option) {
        const char* current = std::getenv(variable);
        return current && *current ? std::string(current) + ":" + option : option;
    }

    static bool onPath(std::string_view program) {
        const char* path = std::getenv("PATH");
        std::string_view rest = path ? path : "/usr/bin:/bin";
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const std::string dir(rest.substr(0, colon));
            if (!dir.empty() && ::access((dir + "/" + std::string(program)).c_str(), X_OK) == 0) return true;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return false;
    }
};

} // namespace velto::test

// The first statement of a test body that must run under a private keyring: in the parent it runs the test
// again in the child and ends with the child's outcome (skipped when no keyring can be started); in the
// child it does nothing.
#define VELTO_UNDER_PRIVATE_KEYRING() VELTO_UNDER_PRIVATE_KEYRING_WITH(true)
// The same with no login keyring: GNOME Keyring runs (started on demand) with no default collection.
#define VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN() VELTO_UNDER_PRIVATE_KEYRING_WITH(false)
#define VELTO_UNDER_PRIVATE_KEYRING_WITH(loginKeyring)                                                       \
    do {                                                                                                     \
        std::string keyringOutput_;                                                                          \
        VELTO_END_WITH_CHILD(::velto::test::PrivateKeyring::runCurrentTest(keyringOutput_, loginKeyring),    \
                             keyringOutput_)                                                                 \
    } while (false)
