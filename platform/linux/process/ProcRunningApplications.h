#pragma once

// The running applications of this user by desktop-file ID, read from /proc: the ID a process was launched
// under (GIO_LAUNCHED_DESKTOP_FILE, BAMF_DESKTOP_FILE_HINT), the app unit systemd runs it in
// ("app-…-<ID>-….scope", "app-<ID>@….service"), or else its program's name.

#include "VeltoMacKit/actions/RunningApplications.h"

#include <filesystem>

namespace velto {

class ProcRunningApplications final : public RunningApplications {
public:
    explicit ProcRunningApplications(std::filesystem::path proc = "/proc");

    std::vector<int32_t> processIDs(const std::string& desktopID) override;

    // Whether a systemd unit name (escaped as systemd writes it) runs the app with `id` (no ".desktop").
    static bool unitRuns(std::string_view unit, std::string_view id);

private:
    std::filesystem::path proc_;
};

} // namespace velto
