#pragma once

#include "VeltoCore/diagnostics/ProcessResources.h"

#include <string>

namespace velto {

// Footprint from a kept-open /proc/self/statm (resident pages not backed by a file: the memory the
// process holds and has not given back), CPU time from getrusage. No allocation per reading.
class ProcStatmResourceReader : public ProcessResourceReader {
public:
    // The path is for tests; a file that cannot be opened makes every footprint none.
    explicit ProcStatmResourceReader(const std::string& statmPath = "/proc/self/statm");
    ~ProcStatmResourceReader() override;
    ProcStatmResourceReader(const ProcStatmResourceReader&) = delete;
    ProcStatmResourceReader& operator=(const ProcStatmResourceReader&) = delete;

    std::optional<int64_t> footprintBytes() override;
    std::optional<double> cpuSeconds() override;

private:
    int fd_ = -1;
    long pageSize_ = 0;
};

} // namespace velto
