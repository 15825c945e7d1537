#pragma once

#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/diagnostics/ProcessResources.h"

#include <string>

namespace velto {

// Footprint from a kept-open /proc/self/statm (resident pages not backed by a file: the memory the
// process holds and has not given back), CPU time from getrusage. No allocation per reading.
class ProcStatmResourceReader : public ProcessResourceReader {
public:
    // The path is for tests; a file that cannot be opened makes every footprint none.
    explicit ProcStatmResourceReader(const std::string& statmPath = "/proc/self/statm");

    std::optional<int64_t> footprintBytes() override;
    std::optional<double> cpuSeconds() override;

private:
    FileDescriptor fd_;
    long pageSize_ = 0;
};

} // namespace velto
