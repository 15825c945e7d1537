// A library that reads a file of the user's by name, as Xlib or Qt read theirs, for tests of what finds such
// a read: preloaded into a program, it reads the file VELTO_TEST_READ_FILE names to its end before main,
// opened as a library opens it (without O_NONBLOCK), so that a FIFO there holds the program up.

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void readNamedFile() {
    const char* path = std::getenv("VELTO_TEST_READ_FILE");
    if (!path || !*path) return;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

} // namespace
