#pragma once

// Starting and stopping the helper programs that tests run against (audio server, window manager, buses).

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velto::test {

// The full path of a program on $PATH or in the system folders; empty when it is not installed.
std::string findProgram(const std::string& name);

// Starts `args` (args[0] a full path) with stdin from /dev/null and stdout and stderr appended to `logPath`,
// with `extraEnvironment` ("NAME=value") before this process's own, and `extraFd` (when not -1) as its
// descriptor 3. The child is killed when the test process dies, however it dies. -1 when it cannot be
// started.
pid_t startProcess(const std::vector<std::string>& args, const std::string& logPath,
                   const std::vector<std::string>& extraEnvironment = {}, int extraFd = -1);

// SIGTERM, then SIGKILL after a bounded wait; reaps it and sets `pid` to -1.
void stopProcess(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// True once the child has ended (it is then reaped).
bool hasEnded(pid_t pid);

// The application id the menu test app is started under by this test process: one of its own, so the app
// another test process started meanwhile (on its own display and buses) is never taken for it.
const std::string& menuTestAppID();

// Ends every process of this user that was started with `entry` ("NAME=value") in its environment, as every
// process a child test starts is (whether it left its parent, its group and its session or not): SIGTERM,
// then SIGKILL for those still there after `grace`. How many there were.
int endProcessesStartedWith(const std::string& entry,
                            std::chrono::milliseconds grace = std::chrono::seconds(3));

// Children of this process that have ended but were never waited for.
int zombieChildren();

} // namespace velto::test
