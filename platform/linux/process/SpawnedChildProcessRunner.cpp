#include "platform/linux/process/SpawnedChildProcessRunner.h"

#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/ProcessEnvironment.h"
#include "platform/linux/process/SpawnParts.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velto {

namespace {

void reap(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

ChildProcessResult SpawnedChildProcessRunner::run(const ChildProcessRequest& request, std::stop_token stop) {
    ChildProcessResult result;
    int pipeEnds[2];
    // Close-on-exec, so a child started by another thread meanwhile cannot hold the write end open.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return result;
    FileDescriptor readEnd(pipeEnds[0]);
    FileDescriptor writeEnd(pipeEnds[1]);
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return result;

    const bool captureOutput = request.capture == ChildProcessRequest::Capture::standardOutput;
    spawnparts::FileActions actions;
    posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.value, writeEnd.get(),
                                     captureOutput ? STDOUT_FILENO : STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions.value, captureOutput ? STDERR_FILENO : STDOUT_FILENO,
                                     "/dev/null", O_WRONLY, 0);
    // Nothing else this process has open reaches the child, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
    // A process group led by the child, so a child that outlives its limit is killed with all it started.
    spawnparts::Attributes attributes(POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes.value, 0);

    spawnparts::ArgumentVector argv(request.executable, request.arguments);
    auto environment = ProcessEnvironment::forChildren();

    pid_t pid = -1;
    if (posix_spawn(&pid, request.executable.c_str(), &actions.value, &attributes.value, argv.data(),
                    environment.envp()) != 0)
        return result;
    writeEnd.close();

    // Wakes the read loop when the caller stops waiting.
    std::stop_callback onStop(stop, [fd = wake.get()] {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    });

    const auto deadline = std::chrono::steady_clock::now() + request.timeLimit;
    bool killed = false;
    char buffer[16384];
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || stop.stop_requested()) {
            killed = true;
            break;
        }
        pollfd fds[2] = {{readEnd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, int(std::min<int64_t>(left, 60'000)));
        if (ready < 0 && errno != EINTR) {
            killed = true;
            break;
        }
        if (ready <= 0 || fds[0].revents == 0) continue;
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
            result.captured.append(buffer, size_t(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break; // end of file: every writer has closed its end
    }
    // The whole group goes, so nothing the script started keeps running after its answer.
    if (killed) ::kill(-pid, SIGKILL);
    readEnd.close();

    int status = 0;
    reap(pid, status);
    if (killed) {
        result.end = ChildProcessResult::End::killed;
    } else if (WIFEXITED(status)) {
        result.end = ChildProcessResult::End::exited;
        result.status = WEXITSTATUS(status);
    } else {
        result.end = ChildProcessResult::End::signalled;
        result.status = WIFSIGNALED(status) ? WTERMSIG(status) : status;
    }
    return result;
}

} // namespace velto
