#pragma once

// Which of the desktop's portal backends the xdg-desktop-portal frontend hands an interface to, found from
// the files the frontend itself reads. Backends do not all take their calls alike (KDE's turns smooth
// vertical scrolling around), so whoever talks to the frontend may need to know which one is behind it.
//
// Frontends up to 1.16 pick by the UseIn key of the backends' .portal files, for each name in
// XDG_CURRENT_DESKTOP in turn, and otherwise any backend that has the interface. From 1.17 on a portals.conf
// decides first (the first folder that has one; in it DESKTOP-portals.conf for each desktop name in turn,
// then portals.conf), and UseIn and any backend only where it names none.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto {

struct PortalBackendChoice {
    // One backend as its .portal file declares it.
    struct Backend {
        std::string source; // the file's name without ".portal", as portals.conf names it
        std::string busName;
        std::vector<std::string> interfaces;
        std::vector<std::string> useIn;
    };
    enum class Rules {
        useIn,       // frontends up to 1.16
        portalsConf, // from 1.17 on
    };

    // Where the frontend reads the .portal files.
    std::filesystem::path portalFolder = "/usr/share/xdg-desktop-portal/portals";
    // The folders the frontend looks for [DESKTOP-]portals.conf in, first first.
    std::vector<std::filesystem::path> configFolders;
    // XDG_CURRENT_DESKTOP: names separated by ':', most specific first.
    std::string currentDesktop;

    // As the frontend finds them from its environment (`variable` reads one; empty when unset).
    static PortalBackendChoice fromEnvironment(const std::function<std::string(const char*)>& variable);
    // The backends declared in `folder`; files that are not valid declarations are left out, as the frontend
    // leaves them out.
    static std::vector<Backend> backendsIn(const std::filesystem::path& folder);

    // The bus name of the backend the frontend gives `interface` to; none when it gives it to none.
    std::optional<std::string> backendFor(const std::string& interface, Rules rules) const;
};

} // namespace velto
