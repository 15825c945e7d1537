#include "VeltoMac/settings/LoginItem.h"

#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/ProcessEnvironment.h"
#include "VeltoCore/base/UserFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velto {

namespace {

// Larger than any autostart entry.
constexpr std::size_t kMostEntryBytes = 1 << 20;

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path autostartDirectory, std::string program,
                                             std::filesystem::path buildFolder,
                                             std::vector<std::filesystem::path> installFolders)
    : directory_(std::move(autostartDirectory))
    , program_(std::move(program))
    , buildFolder_(std::move(buildFolder))
    , installFolders_(std::move(installFolders)) {}

std::filesystem::path XdgAutostartLoginItem::builtIn() {
    return VELTO_BUILD_FOLDER;
}

std::vector<std::filesystem::path> XdgAutostartLoginItem::defaultInstallFolders() {
    std::vector<std::filesystem::path> folders;
    if (const char* path = std::getenv("PATH")) {
        std::istringstream list(path);
        // Only absolute entries: a relative one would name a folder by where the program happens to run.
        for (std::string folder; std::getline(list, folder, ':');)
            if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        folders.push_back(std::filesystem::path(home) / ".local" / "bin");
    return folders;
}

std::string XdgAutostartLoginItem::programAtLogin(const std::string& program,
                                                  const std::filesystem::path& buildFolder,
                                                  const std::vector<std::filesystem::path>& installFolders) {
    if (buildFolder.empty()) return program;
    std::error_code runningError, builtError, error;
    const auto running = std::filesystem::weakly_canonical(program, runningError);
    const auto built = std::filesystem::weakly_canonical(buildFolder, builtError);
    if (runningError || builtError) return program;
    const auto [inBuilt, inRunning] =
        std::mismatch(built.begin(), built.end(), running.begin(), running.end());
    if (inBuilt != built.end()) return program; // not a build copy
    for (const auto& folder : installFolders) {
        const auto candidate = folder / "velto-mac";
        struct stat seen {};
        if (::stat(candidate.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
            ::access(candidate.c_str(), X_OK) != 0)
            continue;
        const auto found = std::filesystem::weakly_canonical(candidate, error);
        if (error || found == running) continue;
        return found.string();
    }
    return program;
}

std::filesystem::path XdgAutostartLoginItem::defaultDirectory() {
    // Only an absolute XDG_CONFIG_HOME counts; a relative one is to be ignored.
    if (const auto config = ProcessEnvironment::userValue("XDG_CONFIG_HOME");
        config && config->starts_with('/'))
        return std::filesystem::path(*config) / "autostart";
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
    // Looked for now, not at start: the README's way installs the program while the build copy runs. A look
    // that does not answer in time keeps this program.
    const std::string program =
        lookAtUserFilesWithin("autostart program", [program = program_, built = buildFolder_,
                                                    folders = installFolders_] {
            return programAtLogin(program, built, folders);
        }).value_or(program_);
    const std::string text = entryText(program);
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
