#include "VeltoMacKit/StateDirectory.h"

#include <cstdlib>
#include <pwd.h>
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

PrivateFolder StateDirectory::ensurePrivate(const std::filesystem::path& folder) {
    return openPrivateFolder(folder);
}

} // namespace velto
