#pragma once

// Files in the user's folders that libraries open by name on the GUI thread, where no code of ours reads them
// first: Xlib's authority file and resource files, Qt's logging rules, fontconfig's configuration, fonts and
// caches, Xcursor's cursor themes and the GL driver's configuration; in the environment a desktop gives, Qt's
// KDE theme's kdeglobals, the IBus daemon's address file and xkbcommon's compose file - and what the user's
// own files name for their library to open in turn (an #include in the resources; fontconfig's includes, font
// and cache folders; a compose file's includes).
// A pipe or a link to /dev/zero there, a file of gigabytes or a folder on a network mount that stalls would
// hold the start, or the window, before the event loop could answer.
// Each is looked at first through the user-file reader, on a reader thread with a bounded wait; what could
// not be read within bounds is kept from its library, in the way that library allows, and said once.

#include <optional>
#include <string>
#include <vector>

struct _XDisplay;
struct _XrmHashBucketRec;

namespace velto {

class LibraryFiles {
public:
    // The largest authority file, logging rules file, resource file or fontconfig configuration passed on to
    // its library.
    static constexpr std::size_t kMostBytes = 1 << 20;

    // Looks at every input, and keeps what cannot be read from its library: an authority file by none at
    // all for the whole run (XAUTHORITY=/dev/null: a display that asks for a cookie then refuses the
    // connection, which is said); logging rules by naming a configuration folder that cannot exist, for the
    // whole run (Velto's own readers take the user's from ProcessEnvironment, GLib its first look, made
    // here before the change, and started programs the user's); the user's fontconfig files by fonts from the
    // system's configuration only; a cursor folder by XCURSOR_PATH without it; kdeglobals as the logging
    // rules are; the IBus address file by IBUS_ADDRESS_FILE=/dev/null (no input method) and the user's
    // compose files by XCOMPOSEFILE naming the system's, for the whole run. Made right before the Qt
    // application object.
    LibraryFiles();
    // Right after the Qt application object: Xlib's resources are given to Qt's display (`display`, none
    // without an X display) from the server and the user's resource files as read here, so that Xlib never
    // opens those files by name itself.
    void applicationMade(_XDisplay* display);
    // Xlib's resources as XGetDefault would load them for a display whose server holds `server` (none: it
    // holds no resources): that string, else ~/.Xdefaults; then $XENVIRONMENT, else ~/.Xdefaults-<host>, over
    // them. Each text's `#include "file"` lines are followed here, as Xlib would follow them, and read within
    // bounds; what cannot be read is left out and said. The database is the caller's.
    _XrmHashBucketRec* resourcesRead(const char* server);
    LibraryFiles(const LibraryFiles&) = delete;
    LibraryFiles& operator=(const LibraryFiles&) = delete;

    // What was kept from the libraries, a sentence each for the log: "cannot read /home/u/.Xauthority: it is
    // a pipe, not a file - the display is reached without it".
    const std::vector<std::string>& said() const { return said_; }

private:
    std::vector<std::string> said_;
};

} // namespace velto
