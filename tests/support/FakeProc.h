#pragma once

// A /proc of this user's processes, written by hand: each process's environment, its systemd unit (in its
// cgroup line), its start time and its program.

#include "tests/support/ScopedTemporaryDirectory.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace velto::test {

struct FakeProc {
    ScopedTemporaryDirectory dir;
    struct Process {
        int32_t pid;
        // Start time in clock ticks.
        uint64_t started;
        std::string environment;
        std::string unit;
        std::string program;
    };
    void add(const Process& p) {
        const auto at = dir.path() / std::to_string(p.pid);
        std::filesystem::create_directories(at);
        std::ofstream(at / "environ") << p.environment;
        std::ofstream(at / "cgroup") << "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                     << p.unit << "\n";
        // Field 22 of the line is the start time; fields 5 to 21 do not matter here.
        std::ofstream stat(at / "stat");
        stat << p.pid << " (" << p.program << ") S 1";
        for (int field = 5; field <= 21; ++field)
            stat << " 0";
        stat << " " << p.started << " 0\n";
        std::filesystem::create_symlink("/usr/bin/" + p.program, at / "exe");
    }
    void remove(int32_t pid) { std::filesystem::remove_all(dir.path() / std::to_string(pid)); }
};

// The launch variables GIO gives a process started from the entry of `id`, launched as `pid`; its children
// inherit them.
inline std::string launchedAs(const std::string& id, int32_t pid) {
    return "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/" + id + ".desktop" + std::string(1, '\0') +
           "GIO_LAUNCHED_DESKTOP_FILE_PID=" + std::to_string(pid) + std::string(1, '\0');
}

} // namespace velto::test
