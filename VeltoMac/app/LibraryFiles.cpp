#include "VeltoMac/app/LibraryFiles.h"

#include "VeltoCore/base/UserFile.h"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

namespace velto {

namespace {

// Whether the library would be held, or fill memory, reading what stands at `path`: a file it can read in
// full, or none at all, it reads as it always has.
std::optional<std::string> whyKeptFromLibrary(const std::filesystem::path& path) {
    const UserFile read = readUserFileWithin(path, LibraryFiles::kMostBytes);
    switch (read.error) {
    case UserFileError::notRegular:
    case UserFileError::tooLarge:
    case UserFileError::stalled:
        return read.problem();
    case UserFileError::none:
    case UserFileError::missing:
    case UserFileError::unreadable:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// A configuration folder that cannot exist: nothing can be made below a device.
constexpr const char* kNoFolder = "/dev/null/velto";

} // namespace

LibraryFiles::LibraryFiles() {
    const auto home = variable("HOME");
    std::optional<std::filesystem::path> authority;
    if (const auto named = variable("XAUTHORITY"))
        authority = *named;
    else if (home)
        authority = std::filesystem::path(*home) / ".Xauthority";
    if (authority)
        if (const auto why = whyKeptFromLibrary(*authority)) {
            ::setenv("XAUTHORITY", "/dev/null", 1);
            said_.push_back(fmt::format("cannot read {}: it {} - the display is reached without it",
                                        authority->string(), *why));
        }

    // Qt looks only in the user's configuration folder and the system's (/etc/xdg), which is not the user's.
    configHome_ = variable("XDG_CONFIG_HOME");
    std::optional<std::filesystem::path> config;
    if (configHome_ && configHome_->front() == '/')
        config = *configHome_;
    else if (home)
        config = std::filesystem::path(*home) / ".config";
    if (config) {
        const auto rules = *config / "QtProject" / "qtlogging.ini";
        if (const auto why = whyKeptFromLibrary(rules)) {
            configReplaced_ = true;
            ::setenv("XDG_CONFIG_HOME", kNoFolder, 1);
            said_.push_back(
                fmt::format("cannot read {}: it {} - Qt's logging rules are left as they are by default",
                            rules.string(), *why));
        }
    }
}

LibraryFiles::~LibraryFiles() {
    if (!configReplaced_) return;
    if (configHome_)
        ::setenv("XDG_CONFIG_HOME", configHome_->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace velto
