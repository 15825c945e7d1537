#pragma once

// Files in the user's folders that libraries read by name while the Qt application object is made, before
// any code of ours could read them first: Xlib's authority file ($XAUTHORITY, else ~/.Xauthority) and Qt's
// logging rules (QtProject/qtlogging.ini in the configuration folder). A pipe or a link to /dev/zero there, a
// file of gigabytes or one on a network folder that stalls would hold the start before the event loop ever
// runs. Each is looked at first through the user-file reader, and one that could not be read within bounds
// is kept from its library.

#include <optional>
#include <string>
#include <vector>

namespace velto {

class LibraryFiles {
public:
    // The largest authority file or logging rules file passed on to its library.
    static constexpr std::size_t kMostBytes = 1 << 20;

    // Looks at both. An authority file that cannot be read is replaced for the whole run by none at all
    // (XAUTHORITY=/dev/null: a display that asks for a cookie then refuses the connection, which is said);
    // logging rules that cannot be read are hidden from Qt until this object goes, by naming a configuration
    // folder that cannot exist. Made right before the Qt application object, and ended right after it.
    LibraryFiles();
    ~LibraryFiles();
    LibraryFiles(const LibraryFiles&) = delete;
    LibraryFiles& operator=(const LibraryFiles&) = delete;

    // What was kept from the libraries, a sentence each for the log: "cannot read /home/u/.Xauthority: it is
    // a pipe, not a file - the display is reached without it".
    const std::vector<std::string>& said() const { return said_; }

private:
    std::vector<std::string> said_;
    // XDG_CONFIG_HOME as it was while it is replaced (none: it was not set).
    bool configReplaced_ = false;
    std::optional<std::string> configHome_;
};

} // namespace velto
