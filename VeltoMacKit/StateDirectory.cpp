#include "VeltoMacKit/StateDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {

namespace {
std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}
} // namespace

std::filesystem::path StateDirectory::path() {
    // A relative XDG_STATE_HOME is invalid and ignored, as the base-directory rules say.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::filesystem::path(state) / "velto";
    return homeDirectory() / ".local" / "state" / "velto";
}

bool StateDirectory::ensurePrivate(const std::filesystem::path& folder) {
    std::filesystem::path built;
    std::error_code ec;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
        if (!std::filesystem::is_directory(built, ec)) return false; // an ancestor we may not write to
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // A folder made earlier, by hand or by an older version, keeps whatever mode it was given: narrow it.
    // One that belongs to another user is not ours to change.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0700)
        ::fchmod(fd, 0700);
    ::close(fd);
    return true;
}

} // namespace velto
