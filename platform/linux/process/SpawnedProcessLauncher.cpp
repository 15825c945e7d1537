#include "platform/linux/process/SpawnedProcessLauncher.h"

#include "platform/linux/process/SpawnParts.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velto {

std::optional<int> SpawnedProcessLauncher::spawn(const std::string& executable,
                                                 const std::vector<std::string>& arguments) {
    spawnparts::Attributes attributes(POSIX_SPAWN_SETSID);
    spawnparts::FileActions actions;
    // Sockets, the X connection and pipes of the hub stay with the hub, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
    spawnparts::ArgumentVector argv(executable, arguments);

    pid_t pid = -1;
    if (posix_spawn(&pid, executable.c_str(), &actions.value, &attributes.value, argv.data(), environ) != 0)
        return std::nullopt;
    return pid;
}

void SpawnedProcessLauncher::launch(const std::string& executable,
                                    const std::vector<std::string>& arguments) {
    const auto pid = spawn(executable, arguments);
    if (!pid) return;
    // Collects the exit status whenever the program ends; nothing else looks at it.
    std::thread([pid = *pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

bool SpawnedProcessLauncher::isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace velto
