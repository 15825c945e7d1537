#pragma once

// The portal frontend's own program, asked which version it is. The rules by which a frontend picks the
// desktop's backend for an interface changed between its releases, and the interface versions it offers on
// the bus do not tell all of them apart.

#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>

namespace velto {

struct PortalFrontendProgram {
    static constexpr const char* kName = "xdg-desktop-portal";

    // What the program that runs as process `pid` prints for --version ("xdg-desktop-portal 1.18.4"), run
    // from the very file that process runs. None when that program is not the frontend's (nothing else is
    // run: another program may do anything with an argument it does not know), cannot be run, or does not
    // say within a second; a stop request ends the wait as well.
    static std::optional<std::string> versionOf(pid_t pid, std::stop_token stop = {});
};

} // namespace velto
