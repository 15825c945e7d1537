#pragma once

// A Wayland session of its own for a test: weston with its headless backend and its Xwayland, its socket in
// the test's runtime folder. Xwayland starts at its first X client.

#include "tests/support/QtTestLoop.h"
#include "tests/support/TestProcess.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/types.h>

namespace velto::test {

class WestonSession {
public:
    // `runtime`: the XDG_RUNTIME_DIR of the session, owner-only.
    explicit WestonSession(const std::filesystem::path& runtime)
        : runtime_(runtime)
        , socket_("wayland-velto-" + std::to_string(++sessions())) {
        const std::string weston = findProgram("weston");
        if (weston.empty() || findProgram("Xwayland").empty()) {
            failure_ = "weston or Xwayland is not installed";
            return;
        }
        // Files of its own: one that was killed leaves its socket and log behind.
        const std::string log = (runtime / (socket_ + ".log")).string();
        pid_ = startProcess({weston, "--backend=headless-backend.so", "--xwayland", "--socket=" + socket_,
                             "--idle-time=0", "--log=" + log},
                            (runtime / (socket_ + ".out")).string(), {"XDG_RUNTIME_DIR=" + runtime.string()});
        // It names the X display it listens on once its Xwayland module is loaded.
        const std::regex listening("xserver listening on display (:[0-9]+)");
        const bool ready = pid_ > 0 && spinUntil(
                                           [&] {
                                               std::ifstream in(log);
                                               std::stringstream text;
                                               text << in.rdbuf();
                                               std::smatch found;
                                               const std::string said = text.str();
                                               if (!std::regex_search(said, found, listening)) return false;
                                               display_ = found[1];
                                               return std::filesystem::exists(runtime / socket_);
                                           },
                                           30000);
        if (!ready) failure_ = "weston did not start";
    }
    ~WestonSession() {
        if (pid_ > 0) stopProcess(pid_);
    }
    WestonSession(const WestonSession&) = delete;
    WestonSession& operator=(const WestonSession&) = delete;

    const std::string& failure() const { return failure_; }
    // WAYLAND_DISPLAY's value.
    const std::string& socket() const { return socket_; }
    // DISPLAY's value: its Xwayland's.
    const std::string& xDisplay() const { return display_; }
    // The compositor dies, as at a logout; its Xwayland goes with it.
    void kill() { ::kill(pid_, SIGKILL); }

private:
    static int& sessions() {
        static int made = 0;
        return made;
    }

    std::filesystem::path runtime_;
    std::string socket_;
    std::string failure_;
    std::string display_;
    pid_t pid_ = -1;
};

} // namespace velto::test
