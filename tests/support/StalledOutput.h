#pragma once

// Outputs whose reader stops taking anything, as a pager left on its first page or a terminal paused with
// Ctrl-S: a pipe nobody reads (filled) and a pseudo-terminal whose output is stopped (what Ctrl-S does).

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace velto::test {

struct StalledOutput {
    // Where the writer writes, and where the reader reads; the caller closes both.
    int writing = -1;
    int reading = -1;
    // Makes the output take nothing more; the reader takes again by reading (a pipe) or by resume().
    std::function<void()> stall;
    std::function<void()> resume;

    // Fills what `fd` takes without waiting; its flags are left as they were.
    static void fill(int fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::fcntl(fd, F_SETFL, flags);
    }

    // Everything readable from `fd` until nothing more has come for `quiet`.
    static std::string readAll(int fd, std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
        std::string text;
        char buffer[4096];
        pollfd ready{fd, POLLIN, 0};
        while (::poll(&ready, 1, int(quiet.count())) > 0) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, std::size_t(n));
        }
        return text;
    }

    // A pipe of one page, so that a little output fills it.
    static StalledOutput pipe() {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) == 0) ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        return {ends[1], ends[0], [fd = ends[1]] { fill(fd); }, [] {}};
    }

    // A raw pseudo-terminal: `writing` is the terminal a program writes to, `reading` its other side.
    static StalledOutput terminal() {
        int controller = -1, terminal = -1;
        if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) == 0) {
            termios mode{};
            ::tcgetattr(terminal, &mode);
            ::cfmakeraw(&mode);
            ::tcsetattr(terminal, TCSANOW, &mode);
            ::fcntl(controller, F_SETFD, FD_CLOEXEC);
            ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
        }
        return {terminal, controller, [terminal] { ::tcflow(terminal, TCOOFF); },
                [terminal] { ::tcflow(terminal, TCOON); }};
    }
};

} // namespace velto::test
