#pragma once

// Which application a process belongs to.

#include <cstdint>
#include <optional>
#include <string>

namespace velto {

class ProcessApplications {
public:
    virtual ~ProcessApplications() = default;
    // The desktop-file ID of the application the process runs as; none when nothing names one or the process
    // has gone.
    virtual std::optional<std::string> bundleID(int32_t processID) = 0;
};

} // namespace velto
