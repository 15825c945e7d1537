#include "VeltoCore/base/FileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace velto {

std::string errnoText(int error) {
    char buffer[256];
    // The GNU strerror_r: returns the text, in `buffer` or a static string.
    return ::strerror_r(error, buffer, sizeof buffer);
}

int FileDescriptor::close() noexcept {
    if (fd_ < 0) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
}

} // namespace velto
