/*
 * Starts an Xvfb process and learns its display number through a pipe, which also serves as the
 * sign that it is ready. The constructor does all of this and blocks until the number arrives, the
 * server exits or the time runs out. On failure it leaves a reason in failure_ and the display
 * name empty.
 */
#include "tests/support/XvfbServer.h"

#include "tests/support/TestProcess.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace velto::test {

namespace {

// Covers the whole start, not each read: the loop below recomputes what is left of it.
constexpr auto kStartTimeout = std::chrono::seconds(15);

} // namespace

XvfbServer::XvfbServer(const std::string& geometry) {
    const std::string xvfb = findProgram("Xvfb");
    if (xvfb.empty()) {
        failure_ = "Xvfb is not installed";
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failure_ = "pipe failed";
        return;
    }
    // The server picks a free display number itself and writes it to fd 3 once it accepts clients.
    pid_ = startProcess({xvfb, "-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"},
                        "/dev/null", {}, fds[1]);
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        failure_ = "Xvfb could not be started";
        return;
    }

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // The number can arrive in pieces, and only the newline shows it is complete: "12" may be the
    // start of "123".
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // End of file shows up here because this process closed its own write end above; otherwise
        // a server that died would be noticed only at the deadline.
        if (n <= 0) break; // the server exited
        number.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    const auto end = number.find('\n');
    // "99" and a newline give ":99"; a newline with nothing before it counts as a failed start.
    if (end == std::string::npos || end == 0) {
        failure_ = "Xvfb did not become ready";
        stop();
        return;
    }
    displayName_ = ":" + number.substr(0, end);
}

XvfbServer::~XvfbServer() {
    stop();
}

void XvfbServer::stop() {
    stopProcess(pid_);
}

} // namespace velto::test
