#pragma once

// Another local user, for tests of what one user can do to another's files and sockets: a forked child that
// has become `nobody`. Needs root; a test without it skips.

#include <chrono>
#include <functional>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velto::test {

inline constexpr uid_t kOtherUser = 65534;

// Whether this process may act as another user.
inline bool canActAsAnotherUser() {
    return ::geteuid() == 0;
}

// Runs `work` in a child process as the other user and returns its pid; in the child only system calls may
// run (the parent has threads). `work` does not run when the child cannot become that user.
inline pid_t startAsOtherUser(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0) work();
    ::_exit(0);
}

// Waits up to `bound` for the child to end; one that has not is killed. Whether it ended by itself.
inline bool awaitChild(pid_t child, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs `work` as the other user and waits for it; false when it did not end in time.
inline bool runAsOtherUser(const std::function<void()>& work) {
    const pid_t child = startAsOtherUser(work);
    return child > 0 && awaitChild(child);
}

} // namespace velto::test
