#pragma once

// Opens desktop entries and links the way a deck key asks, through GIO: an entry is launched as its own Exec
// line says (or by D-Bus activation), a link by its scheme's default handler. Every program starts in a
// session of its own with none of our descriptors and is reaped by GLib; nothing here waits for it to end.
// A failure comes back in GIO's words (no handler for a link's scheme, an entry that needs a terminal none is
// installed for), or says that GIO cannot tell now: every GIO call here is made on GioAppIndex's thread. A
// call does block its caller for a while: opening first asks the window manager and /proc for a running copy,
// and GLib forks twice and waits for the exec. The hub makes these calls off its own executor.

#include "VeltoMacKit/actions/DeckDesktop.h"

#include <functional>

namespace velto {

class GioAppOpener final : public AppOpener {
public:
    struct Options {
        // Brings a running app's window forward; false when it shows none. Unset: opening always launches.
        std::function<bool(const std::string& desktopID)> bringForward;
    };

    GioAppOpener();
    explicit GioAppOpener(Options options);

    // A running app is brought forward; otherwise the entry is launched.
    Failure openApplication(const std::string& path) override;
    // The window manager decides whether a new window takes the focus: X11 offers no way to launch hidden.
    Failure launchInBackground(const std::string& path) override;
    Failure openNewInstance(const std::string& path, const std::vector<std::string>& arguments) override;
    Failure openURL(const std::string& url, const std::optional<std::string>& application,
                    bool activates) override;

    // The entry's Exec line as an argument vector without its field codes, then `arguments`; none when the
    // entry cannot be read or has no usable Exec line. The line is only parsed: no shell ever runs it.
    static std::optional<std::vector<std::string>> commandLine(const std::string& path,
                                                               const std::vector<std::string>& arguments);
    // Launches the entry with these URIs; why it could not be started, if it could not.
    static Failure launch(const std::string& path, const std::vector<std::string>& uris);

private:
    Options options_;
};

} // namespace velto
