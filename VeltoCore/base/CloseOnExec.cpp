#include "VeltoCore/base/CloseOnExec.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velto {

bool setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags == -1) return false;
    return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

void setCloseOnExecFrom(int lowest) {
    if (::syscall(SYS_close_range, unsigned(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: one descriptor at a time, as /proc lists them.
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return;
    const int listing = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < lowest || fd == listing) continue;
        setCloseOnExec(int(fd));
    }
    ::closedir(folder);
}

} // namespace velto
