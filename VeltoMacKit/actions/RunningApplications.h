#pragma once

// The applications running on the desktop, found by their desktop-file ID.

#include <cstdint>
#include <string>
#include <vector>

namespace velto {

class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // The process of every running instance of the app with that desktop-file ID (with or without its
    // ".desktop" ending), the longest-running first; empty when none runs.
    virtual std::vector<int32_t> processIDs(const std::string& desktopID) = 0;
};

} // namespace velto
