#pragma once

// The running applications of this user by desktop-file ID, read from /proc: the ID a process was launched
// under (GIO_LAUNCHED_DESKTOP_FILE, BAMF_DESKTOP_FILE_HINT), the app unit systemd runs it in
// ("app-…-<ID>-….scope", "app-<ID>@….service"), or else its program's name.

#include "VeltoMacKit/actions/RunningApplications.h"
#include "VeltoMacKit/surfaces/ProcessApplications.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace velto {

class ProcRunningApplications final : public RunningApplications, public ProcessApplications {
public:
    // Tells whether a desktop-file ID (no ".desktop") names an installed application.
    using IsInstalled = std::function<bool(const std::string&)>;

    // Without `isInstalled`, a process is never taken for an app by its program's name alone.
    explicit ProcRunningApplications(std::filesystem::path proc = "/proc", IsInstalled isInstalled = {});

    // The processes bundleID() gives that ID.
    std::vector<int32_t> processIDs(const std::string& desktopID) override;
    // The ID a process was launched under, else that of the systemd app unit it runs in, else its program's
    // name when an installed application has that ID.
    std::optional<std::string> bundleID(int32_t processID) override;

    // The app a systemd app unit runs ("app-[launcher-]<ID>-<random>.scope",
    // "app-[launcher-]<ID>[@…].service", the ID escaped so that it holds no "-"), or none for any other unit.
    static std::optional<std::string> unitApplication(std::string_view unit);

private:
    // The one rule of both answers, for the process in `dir` whose ID reads `processID`.
    static std::optional<std::string> applicationOf(const std::filesystem::path& dir,
                                                    const std::string& processID,
                                                    const IsInstalled& isInstalled);

    std::filesystem::path proc_;
    IsInstalled isInstalled_;
};

} // namespace velto
