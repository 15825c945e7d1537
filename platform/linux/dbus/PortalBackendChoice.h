#pragma once

// Which of the desktop's portal backends the xdg-desktop-portal frontend hands an interface to, found from
// the files the frontend itself reads, by the rules of the frontend that runs. Backends do not all take their
// calls alike (KDE's turns smooth vertical scrolling around), so whoever talks to the frontend may need to
// know which one is behind it.
//
// Up to 1.16 a frontend picks by the UseIn key of the backends' .portal files, for each name in
// XDG_CURRENT_DESKTOP in turn, and otherwise any backend that has the interface; a file without UseIn does
// not count. From 1.17.1 a portals.conf decides first: the first one found (in the first folder that has
// one, DESKTOP-portals.conf for each desktop name in turn, then portals.conf) with a [preferred] group, even
// an empty one. Up to 1.18 the frontend takes the first backend in its own order (those whose UseIn names the
// most specific desktop first, then by name) that the interface's own key names, or `default` where the
// interface has no key of its own; from 1.19 it follows the lists in their order, the interface's own key and
// then `default`, and "none" in the list that counts means no backend at all. Where the file picks nothing,
// UseIn decides, and after it (from 1.18.2) GTK's backend alone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

    // The rules one frontend follows.
    struct Frontend {
        enum class Order {
            useIn,     // up to 1.16: no portals.conf
            ownOrder,  // 1.17.1 to 1.18: the first backend in the frontend's own order that the list names
            listOrder, // from 1.19: the lists' own order
        };
        Order order = Order::listOrder;
        bool gtkLastResort = false;        // from 1.18.2
        bool portalsInDataFolders = false; // from 1.20.1: .portal files in the data folders before its own
        bool operator==(const Frontend&) const = default;

        // The rules of the frontend whose program says `version` for --version ("xdg-desktop-portal 1.18.4");
        // none where they are not known here (1.17.0, a snapshot between the two ways, or no version).
        static std::optional<Frontend> ofVersion(std::string_view version);
        // The rules a frontend may follow whose RemoteDesktop interface has `interfaceVersion` (2 came with
        // 1.17, and has not changed since).
        static std::vector<Frontend> withRemoteDesktop(uint32_t interfaceVersion);
    };

    // Where every frontend reads the .portal files.
    std::filesystem::path portalFolder = "/usr/share/xdg-desktop-portal/portals";
    // Where frontends from 1.20.1 read them first, first first (a file's name counts once).
    std::vector<std::filesystem::path> dataPortalFolders;
    // The folders the frontend looks for [DESKTOP-]portals.conf in, first first.
    std::vector<std::filesystem::path> configFolders;
    // XDG_CURRENT_DESKTOP: names separated by ':', most specific first.
    std::string currentDesktop;

    // As the frontend finds them from its environment (`variable` reads one; empty when unset).
    static PortalBackendChoice fromEnvironment(const std::function<std::string(const char*)>& variable);
    // The backends declared in `folder`; files that are not valid declarations for `frontend` are left out,
    // as it leaves them out.
    static std::vector<Backend> backendsIn(const std::filesystem::path& folder, const Frontend& frontend);

    // The bus name of the backend `frontend` gives `interface` to; none when it gives it to none.
    std::optional<std::string> backendFor(const std::string& interface, const Frontend& frontend) const;
};

} // namespace velto
