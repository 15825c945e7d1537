#include "VeltoMac/settings/LoginItem.h"

#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/UserFile.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velto {

namespace {

// Larger than any autostart entry.
constexpr std::size_t kMostEntryBytes = 1 << 20;

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path autostartDirectory, std::string program)
    : directory_(std::move(autostartDirectory))
    , program_(std::move(program)) {}

std::filesystem::path XdgAutostartLoginItem::defaultDirectory() {
    // Only an absolute XDG_CONFIG_HOME counts; a relative one is to be ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".config" / "autostart";
}

std::string XdgAutostartLoginItem::execArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw std::invalid_argument("a control character cannot stand in a desktop entry's Exec line");
        switch (c) {
        // Inside double quotes these four take a backslash; the value's own escaping then doubles every
        // backslash, so a literal backslash is written as four.
        case '"':
        case '`':
        case '$':
            quoted += "\\\\";
            quoted += c;
            break;
        case '\\':
            quoted += "\\\\\\\\";
            break;
        case '%':
            quoted += "%%";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string XdgAutostartLoginItem::entryText(std::string_view program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velto\n"
           "Comment=Starts hidden in the system tray, ready before the phone dials.\n"
           "Exec=" +
           execArgument(program) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

LoginItem::Status XdgAutostartLoginItem::status() const {
    // Asked on the GUI thread while the General pane shows: a pipe or a device in the entry's place is no
    // entry, and a folder that stalls is not waited for.
    const UserFile read = readUserFileWithin(entryPath(), kMostEntryBytes);
    if (read.error == UserFileError::stalled || read.error == UserFileError::unreadable)
        return Status::notFound;
    if (!read) return Status::notRegistered;
    std::istringstream entry(read.bytes);
    bool inEntry = false;
    for (std::string line; std::getline(entry, line);) {
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        // Either key turns the entry off for the session manager.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return Status::notRegistered;
    }
    return Status::enabled;
}

void XdgAutostartLoginItem::registerItem() {
    const std::string text = entryText(program_);
    // Made as the user's own, and the entry written in the folder checked and held, never through a link to
    // someone else's folder nor in whatever stands at its path by now.
    const PrivateFolder folder = HeldPath(directory_).makeFolder(Narrow::no);
    if (!folder) throw std::runtime_error("the folder " + directory_.string() + " " + folder.problem);
    if (const int error = writePrivateFile(folder.fd.get(), std::string(entryFileName), text); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot write " + entryPath().string());
}

void XdgAutostartLoginItem::unregisterItem() {
    // Removed from the folder as it is held, which must be this user's own or root's.
    if (const int error = HeldPath(entryPath()).removeFile(); error != 0 && error != ENOENT)
        throw std::system_error(error, std::generic_category(), "cannot remove " + entryPath().string());
}

} // namespace velto
