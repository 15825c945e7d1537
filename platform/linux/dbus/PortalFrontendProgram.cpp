/*
 * Identifies a running process by its /proc exe link, then runs that same file with --version and
 * returns the first captured line if it starts with the expected name.
 */
#include "platform/linux/dbus/PortalFrontendProgram.h"

#include "platform/linux/process/SpawnedChildProcessRunner.h"

#include <filesystem>
#include <string_view>

namespace velto {

std::optional<std::string> PortalFrontendProgram::versionOf(pid_t pid, std::stop_token stop) {
    if (pid <= 0) return std::nullopt;
    // The running process's own file, even where a newer one has replaced it on disk since.
    const std::string running = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code error;
    std::string name = std::filesystem::read_symlink(running, error).filename().string();
    if (error) return std::nullopt;
    // Linux appends this to the link's target once the file is unlinked; cut off,
    // "xdg-desktop-portal (deleted)" still matches kName after an upgrade.
    constexpr std::string_view replaced = " (deleted)";
    if (name.ends_with(replaced)) name.resize(name.size() - replaced.size());
    if (name != kName) return std::nullopt;

    ChildProcessRequest request;
    request.executable = running;
    request.arguments = {"--version"};
    request.timeLimit = std::chrono::seconds(1);
    const ChildProcessResult result = SpawnedChildProcessRunner().run(request, stop);
    if (result.end != ChildProcessResult::End::exited || result.status != 0) return std::nullopt;
    // Without a newline find gives npos, and substr then takes the whole text.
    std::string line = result.captured.substr(0, result.captured.find('\n'));
    if (!line.starts_with(std::string(kName) + " ")) return std::nullopt;
    return line;
}

} // namespace velto
